// The Modbus plug-in's pure parts: link settings read from ComInfo, the
// mapping of a zul register request onto Modbus requests, and the per-unit
// hold-off and link back-off timers. No I/O here, so tests drive them with
// their own clock.
#pragma once

#include <zul/plcdrv.h>

#include "../common/backoff.h"
#include "../common/cominfo.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zulmodbus {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- settings ---------------------------------------------------------------------

// Bits of reserved2 byte 6.
constexpr uint8_t kFlagSingleWrites = 0x01;  // FC5/FC6 for one-element writes
constexpr uint8_t kFlagRs485 = 0x02;         // switch the serial line to RS-485
constexpr uint8_t kFlagSwapWords = 0x04;     // swap the words of 32/64-bit values

struct Settings {
    bool tcp = false;          // linkType 2; otherwise serial RTU
    bool slave = false;        // masterSlaveMode 1
    uint16_t portNo = 0;
    std::string host;          // dotted IPv4 of bytes 16..19, first octet in byte 16
    uint16_t tcpPort = 502;
    milliseconds responseTimeout{500};
    milliseconds frameGap{0};  // 0: libmodbus's byte time-out / 3.5 characters
    uint8_t flags = 0;
    milliseconds slaveWait{5};
    uint32_t slaveOffset = 0;  // added to Modbus addresses in slave mode
    // Slave mode on TCP: a connection silent this long is closed.
    std::chrono::seconds idleTimeout{60};
    // Serial line.
    std::string device;
    uint32_t baudRate = 9600;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
};

// The serial device of port n: the environment variable ZUL_MODBUS_DEVICE_<n>
// when set and not empty, else /dev/ttyS<n>.
std::string SerialDevice(uint16_t portNo);
Settings ReadSettings(const ComInfo& ci);
using zuldrv::DottedAddress;

// ---- requests ----------------------------------------------------------------------

enum class Area : uint16_t { coils = 0, discreteInputs = 1, inputRegisters = 3, holdingRegisters = 4 };

// Modbus limits per request.
constexpr uint32_t kMaxReadRegisters = 125, kMaxWriteRegisters = 123;
constexpr uint32_t kMaxReadBits = 2000, kMaxWriteBits = 1968;

// One zul request as Modbus sees it.
struct Plan {
    Area area = Area::holdingRegisters;
    bool bits = false;
    uint32_t wordsPerElement = 1;  // 1, 2 or 4 registers per element
    uint16_t start = 0;            // first Modbus address
    uint32_t count = 0;            // registers or bits in all
};

// The plan of a request, or nullopt when the request cannot be served (unknown
// area, wrong width code, a write to a read-only area, a byte count that does
// not match, an address range beyond 65535): the driver answers 3.
std::optional<Plan> PlanRequest(const RegRequest& r, int32_t byteCount, bool write);

// The parts [offset, offset + count) of a plan, each within the Modbus limit.
struct Chunk {
    uint32_t offset;
    uint32_t count;
};
std::vector<Chunk> SplitPlan(const Plan& p, bool write);

// What a unit number means.
enum class UnitKind { normal, broadcast, invalid };
UnitKind ClassifyUnit(uint8_t unit, bool tcp);

// Reverses the order of the 16-bit words of each element (2 or 4 words) in
// place; `words` holds whole elements.
void SwapElementWords(uint16_t* words, std::size_t count, uint32_t wordsPerElement);

// ---- timers -------------------------------------------------------------------------

using zuldrv::Backoff;

// Counters and hold-off of one unit (zuldrv::HoldOff).
struct UnitState : zuldrv::HoldOff {
    uint64_t requests = 0, timeouts = 0, exceptions = 0, heldOffAnswers = 0;
    int lastException = 0;

    void TimedOut(Clock::time_point now) {
        ++timeouts;
        HoldOff::TimedOut(now);
    }
    void Exception(int code) {
        ++exceptions;
        lastException = code;
        Answered();  // the unit is alive
    }
};

// The result of one request for zul: 0 done, 2 time-out, 3 failure, or
// 0x80 + Modbus exception code.
constexpr int32_t ExceptionResult(int code) { return 0x80 + code; }

}  // namespace zulmodbus
