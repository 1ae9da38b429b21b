// The S7 plug-in's pure parts: settings read from ComInfo, the mapping of a
// zul register request onto S7 items and their packing into requests that
// fit the negotiated PDU size, results, and the hold-off and back-off timers.
// No I/O here, so tests drive them with their own clock.
#pragma once

#include "s7proto.h"

#include <zul/plcdrv.h>

#include "../common/backoff.h"
#include "../common/cominfo.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuls7 {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- settings ------------------------------------------------------------------------

struct Settings {
    uint16_t portNo = 0;
    bool tcp = false;             // linkType 2; anything else has no S7 link
    std::string host;             // bytes 16..19, first octet first
    uint16_t tcpPort = 102;
    milliseconds timeout{1000};   // per S7 exchange, and for connecting
    uint8_t rack = 0, slot = 1;
    uint8_t connectionType = 1;   // TSAP high byte: 1 PG, 2 OP, 3 S7 basic
    uint16_t localTsap = kLocalTsap;
    uint16_t remoteTsap = RemoteTsap(1, 0, 1);
    uint16_t pduWish = kDefaultPduWish;
};

// reserved2: 0-1 TCP port (0 = 102), 2-3 time-out ms (0 = 1000), 4 rack,
// 5 slot (rack 0 slot 0 = rack 0 slot 1), 6 connection type (0 PG, 1 OP,
// 2 S7 basic; others PG). Little-endian.
Settings ReadSettings(const ComInfo& ci);
// A named setting of the port (the project's [port.driver]): localTsap,
// remoteTsap (0: from the connection type, rack and slot), pduSize (240 ..
// 960); values decimal or 0x hex. The settings kept in ComInfo come by their
// bytes and are not looked at here. False with `error` for a bad value or an
// unknown name; `s` is then unchanged.
bool ApplyNamedSetting(Settings& s, std::string_view name, std::string_view value, std::string& error);
using zuldrv::DottedAddress;

// ---- requests -------------------------------------------------------------------------

// One zul request as S7 sees it.
struct Plan {
    Area area = Area::dataBlocks;
    uint16_t db = 0;
    bool bits = false;            // width code 0: one byte 0/1 per bit
    bool counterOrTimer = false;  // C and T: 2-byte elements by number
    uint32_t start = 0;           // bit address (bits), element number (C/T), else byte offset
    uint32_t count = 0;           // bits, elements (C/T) or bytes
    uint8_t elementBytes = 0;     // 0 bits, 1, 2, 4 or 8 (C/T: 2)
};

// The plan of a request, or nullopt when it cannot be served (unknown area,
// width code, byte count that does not match, address beyond S7's range, a
// write to the inputs): the driver answers 3 without sending anything.
std::optional<Plan> PlanRequest(const RegRequest& r, int32_t byteCount, bool write);

// One S7 request of a transfer: its items and, for each item, where its data
// sits in zul's buffer (reads of bits: in a scratch buffer of whole bytes).
struct Batch {
    std::vector<Item> items;
    std::vector<std::size_t> offsets;
};

// The items of a plan, each within what one PDU carries, packed into as few
// requests as the PDU size and the item limit allow (request and reply each
// fit `pduSize`).
std::vector<Batch> PackPlan(const Plan& p, bool write, uint16_t pduSize);
// Bytes of the scratch buffer a read of the plan fills (for bits: the bytes
// that hold them; else the byte count itself).
std::size_t ReadBytes(const Plan& p);
// Swaps the two bytes of every 16-bit word of elements of 2 bytes or more:
// S7 holds values big-endian, zul's clients see each word in host order, as
// a Modbus register arrives, and the port's byteOrder orders the words of
// 32-bit values and reals. Its own inverse.
void SwapWordBytes(const Plan& p, uint8_t* data, std::size_t size);
// Copies the bits of a bit read out of the bytes that hold them, one byte 0/1
// per bit.
void ExtractBits(const Plan& p, const uint8_t* bytes, uint8_t* out);

// ---- results ----------------------------------------------------------------------------

// The result of a refused item: 0x80 + its return code (0x81 hardware fault,
// 0x83 access denied, 0x85 address out of range, 0x86 data type not
// supported, 0x87 data type inconsistent, 0x8A object does not exist); codes
// that do not fit answer 3.
int32_t ItemResult(uint8_t code);
const char* ItemCodeText(uint8_t code);

// ---- timers -------------------------------------------------------------------------------

using zuldrv::Backoff;

// The station's counters and hold-off (zuldrv::HoldOff): while held off its
// requests answer 2 at once.
struct StationState : zuldrv::HoldOff {
    uint64_t requests = 0, exchanges = 0, timeouts = 0, itemErrors = 0, badReplies = 0, heldOffAnswers = 0;
    uint64_t bytes = 0;  // of zul's requests done, read or written
    int lastItemCode = 0;

    void TimedOut(Clock::time_point now) {
        ++timeouts;
        HoldOff::TimedOut(now);
    }
};

}  // namespace zuls7
