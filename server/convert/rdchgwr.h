// Read-change-write of one register value, set and pulse writes.
//
// A client's read-modify-write request (real-time entry of kind 6) carries a
// change operand record. The real-time pass hands it here; this module reads
// the register, changes the value in the host's layout and writes it back, or
// sets / pulses one bit.
//
// How the real-time pass calls it, for an entry R of kind 6 whose request file
// holds L + 4 bytes (`data`); WriteAndFollow is PlcDrvWrite followed, when
// done, by the organisation data's update:
//
//     DeviceOps ops{
//         [&z](const RegRequest& r, uint8_t* buf) { return PlcDrvRead(z, r, buf); },
//         [&z](const RegRequest& r, uint8_t* buf) { return WriteAndFollow(z, r, buf); }};
//     int32_t r = DoRdChgWr(R.request,
//                           uint16_t(R.kind & 0xFF00),              // write flags
//                           std::span<const uint8_t>(data + 4, L),  // operand record
//                           R.operState,                           // pulse state, kept across passes
//                           uint32_t(GetMsFormStart(z)),
//                           {port byteOrder, sysByteOder}, ops);
//     if (IsPending(r)) -> leave R queued, offer it again later
//     else -> R.result = r & 0xFF, reply with the two bytes r & 0xFFFF, remove R.
//
// Result: 1 done, 0x10 (kResInProgress) a set / pulse still in progress, any
// other low byte a failure (2 time-out, 3 device failure or refused operand
// record, other driver codes). Bit 0x4000 is added when the running direction
// of a bouncing step is reversed after this change; the caller passes it back
// in the write flags of the next change of the same register. A final result
// never has a low byte of 0 or equals 0x10, so it cannot be mistaken for
// "pending".
//
// Buffer contract of the device operations: `read` stores GetRegBuffLen(r)
// bytes into the buffer, `write` takes GetRegBuffLen(r) bytes from it; both
// return 1 when done. DoRdChgWr only calls them with buffers at least that long.
#pragma once

#include "byteorder.h"
#include <zul/records.h>
#include <zul/results.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace zul {

struct DeviceOps {
    std::function<int32_t(const RegRequest&, uint8_t*)> read;
    std::function<int32_t(const RegRequest&, uint8_t*)> write;
};

// ---- write flags (high byte of the real-time entry's kind) ----------------
inline constexpr uint16_t kWrSetOrPulse = 0x2000;
inline constexpr uint16_t kWrReversed = 0x4000;   // running direction of a bouncing step
inline constexpr uint16_t kWrReadChange = 0x8000;

// Results: <zul/results.h> (kResDevFail also for a refused operand record).

// ---- change operand record ----------------------------------------------
// Offsets of the little-endian record.
inline constexpr size_t kOpCodeAt = 0;
inline constexpr size_t kBitIndexAt = 2;     // toggle bit index; bit number of set / pulse
inline constexpr size_t kModeAt = 4;         // value type (low 4 bits), bounce 0x4000, wrap 0x8000
inline constexpr size_t kWidthAt = 6;        // operand width n; pulse length in 100 ms
inline constexpr size_t kOperandAt = 8;      // O, then L at 8 + n and U at 8 + 2n
inline constexpr size_t kOperandMaxWidth = 8;

inline constexpr uint16_t kModeBounce = 0x4000;
inline constexpr uint16_t kModeWrap = 0x8000;

enum OpCode : uint16_t {
    kOpAdd = 1,
    kOpSub = 2,
    kOpAnd = 3,
    kOpOr = 4,
    kOpXor = 5,
    kOpNot = 6,
    kOpToggleBit = 10,
    kOpSet = 11,
    kOpPulse = 12,
    kOpDigitUp = 257,
    kOpDigitDown = 258,
    kOpBitField = 4097,
};

// Reads a little-endian field of `bytes` bytes (at most 8) at `at`; nullopt
// when the record is too short.
std::optional<uint64_t> RecordField(std::span<const uint8_t> record, size_t at, size_t bytes);

// Changes the first `length` bytes of `value` (at most 8) by the operand
// record. Returns 0 or kWrReversed (the running direction after the change),
// or nullopt when the record is refused (too short for its operation, operand
// width above 8, digit position above 16 or width above 4 for digit steps, bit
// field beyond 64 bits, length above 8); `value` is then left as it was.
std::optional<uint16_t> Chg(std::span<uint8_t> value, std::span<const uint8_t> record, int length,
                            uint16_t writeFlags, const RegRequest& req, ByteOrderCodes orders);

// Set (operation 11) or one step of a pulse (operation 12); `pulseState` is 0
// while no pulse runs, else the time of the pulse's last switch.
int32_t DoPulse(const RegRequest& req, std::span<const uint8_t> record, uint32_t& pulseState, uint32_t nowMs,
                const DeviceOps& ops);

// See the top of this file. A null `record` (no data) writes nothing and returns 1.
int32_t DoRdChgWr(const RegRequest& req, uint16_t writeFlags, std::span<const uint8_t> record,
                  uint32_t& pulseState, uint32_t nowMs, ByteOrderCodes orders, const DeviceOps& ops);

}  // namespace zul
