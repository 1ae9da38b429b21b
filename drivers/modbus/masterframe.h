// The master's side of the wire: requests as they go out and the check of
// every reply against the request it is to answer. No I/O here.
//
// A reply is taken only when everything in it matches: on TCP transaction id,
// protocol id 0, unit id, an MBAP length that is the reply's own length,
// function code, byte count (or the echo of a write); on RTU unit id,
// function code, byte count or echo and CRC. Anything else is a stray frame
// for the caller to discard.
#pragma once

#include "modbuscore.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zulmodbus {

constexpr std::size_t kMbapLength = 7;  // transaction, protocol, length, unit
// The longest MBAP length field: unit id and a PDU of at most 253 bytes.
constexpr std::size_t kMaxMbapLength = 254;

// Request PDUs (function code first) for `count` registers or bits at `addr`.
std::vector<uint8_t> ReadPdu(Area area, uint16_t addr, uint16_t count);
// `words`: the values in host order. `single`: FC6 (one register).
std::vector<uint8_t> WriteRegistersPdu(uint16_t addr, std::span<const uint16_t> words, bool single);
// `bits`: one byte per bit, non-zero is 1. `single`: FC5 (one coil).
std::vector<uint8_t> WriteBitsPdu(uint16_t addr, std::span<const uint8_t> bits, bool single);

// Whole frames around a PDU.
std::vector<uint8_t> TcpFrame(uint16_t transaction, uint8_t unit, std::span<const uint8_t> pdu);
std::vector<uint8_t> RtuFrame(uint8_t unit, std::span<const uint8_t> pdu);

// The length of the normal reply PDU to `request` (0 for a function not
// built here).
std::size_t ReplyPduLength(std::span<const uint8_t> request);

enum class PduMatch { answer, exception, wrong };
// Whether the PDU `reply` answers `request`: same function, the byte count
// it asked for, the echo of a write; or an exception to its function.
PduMatch MatchPdu(std::span<const uint8_t> request, std::span<const uint8_t> reply);

struct ReplyScan {
    enum Kind {
        more,       // not enough bytes yet to tell
        answer,     // the reply, `used` bytes from the start, PDU at `pdu`
        exception,  // an exception reply to the request, same
        stray,      // a whole frame that is not the answer: drop `used` bytes
        lost,       // not a Modbus TCP frame, or a malformed reply to us: the stream cannot be followed
    };
    Kind kind = more;
    std::size_t used = 0;
    std::size_t pdu = 0;  // offset of the reply's PDU
};

// Looks at the bytes received on a TCP link (a frame starts at `in[0]`) for
// the reply to `request` sent with `transaction` to `unit`.
ReplyScan ScanTcpReply(std::span<const uint8_t> in, uint16_t transaction, uint8_t unit,
                       std::span<const uint8_t> request);

// The same on a serial line: `in[0]` may be any byte. A frame that is not the
// answer is reported as stray with `used` 1: the caller drops the byte and
// looks again (RTU frames carry no length, the CRC tells).
ReplyScan ScanRtuReply(std::span<const uint8_t> in, uint8_t unit, std::span<const uint8_t> request);

// The values of an answer to a read: registers in host order, or bits one
// byte each; `reply` is the checked PDU of `count` elements.
void CopyRegisters(std::span<const uint8_t> reply, uint16_t* words, std::size_t count);
void CopyBits(std::span<const uint8_t> reply, uint8_t* bits, std::size_t count);

}  // namespace zulmodbus
