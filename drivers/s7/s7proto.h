// S7 communication over ISO-on-TCP, the pure parts: RFC 1006 TPKT and COTP
// framing, the connect and setup-communication exchange, read var / write
// var requests and the checks of their replies. No I/O here: the link
// (s7link) sends what these build and hands back what it received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zuls7 {

using Bytes = std::vector<uint8_t>;

// S7 area codes, as the PLC's documentation names them; zul's `regid`.
enum class Area : uint8_t { inputs = 0x81, outputs = 0x82, merkers = 0x83, dataBlocks = 0x84, counters = 0x1C, timers = 0x1D };
std::optional<Area> AreaOf(uint16_t regid);

// Transport sizes of a request item.
constexpr uint8_t kTsBit = 0x01, kTsByte = 0x02, kTsCounter = 0x1C, kTsTimer = 0x1D;
// Transport sizes of a data item (reply to a read, data of a write).
constexpr uint8_t kDataBit = 0x03, kDataByteBits = 0x04, kDataInt = 0x05, kDataReal = 0x07, kDataOctet = 0x09;

// Sizes of the fixed parts.
constexpr std::size_t kTpktHeader = 4, kCotpData = 3;
constexpr std::size_t kJobHeader = 10, kAckHeader = 12;
constexpr std::size_t kItemSpec = 12, kItemHeader = 4;
constexpr std::size_t kMaxItemsPerRequest = 20;  // what S7-300/400 CPUs take
constexpr uint16_t kMinUsablePdu = 64, kDefaultPduWish = 480;

// Return codes of an item.
constexpr uint8_t kItemOk = 0xFF;

// ---- framing --------------------------------------------------------------------

// A whole TPKT frame around `payload` (COTP + S7).
Bytes Tpkt(std::span<const uint8_t> payload);
// The length a TPKT header announces (header included), or 0 when the four
// bytes are not a TPKT header of a sane length (7 .. 65535).
std::size_t TpktLength(std::span<const uint8_t> header);

// COTP connection request with the two TSAPs, and the check of its confirm.
Bytes ConnectRequest(uint16_t localTsap, uint16_t remoteTsap);
bool IsConnectConfirm(std::span<const uint8_t> frame);

// An S7 PDU inside a COTP data frame, and the PDU of a received frame (empty
// when the frame is no COTP data frame, or not the last one of a PDU).
Bytes DataFrame(std::span<const uint8_t> pdu);
std::span<const uint8_t> PduOf(std::span<const uint8_t> frame);

// ---- S7 PDUs ----------------------------------------------------------------------

Bytes SetupRequest(uint16_t pduRef, uint16_t pduWish);
// The negotiated PDU size, or nullopt for a reply that does not answer it.
std::optional<uint16_t> ParseSetupReply(std::span<const uint8_t> pdu, uint16_t pduRef);

// One item of a read or write var request.
struct Item {
    Area area = Area::dataBlocks;
    uint16_t db = 0;
    uint8_t transport = kTsByte;  // kTsBit, kTsByte, kTsCounter, kTsTimer
    uint32_t start = 0;           // byte offset (bit: byte * 8 + bit; C/T: element number)
    uint16_t count = 0;           // elements of the transport size

    // Bytes this item carries: 1 per bit, 2 per counter or timer, else 1 each.
    std::size_t DataBytes() const;
};

Bytes ReadRequest(uint16_t pduRef, std::span<const Item> items);
Bytes WriteRequest(uint16_t pduRef, std::span<const Item> items, std::span<const std::span<const uint8_t>> data);

// Sizes of the PDUs these requests and their replies take, for packing.
std::size_t ReadRequestSize(std::size_t items);
std::size_t ReadReplySize(std::span<const Item> items);
std::size_t WriteRequestSize(std::span<const Item> items);
std::size_t WriteReplySize(std::size_t items);

// What a reply said. `header` is the S7 header's error class and code (0 when
// the PDU was taken), `codes` the return code of each item.
struct Reply {
    uint16_t headerError = 0;
    std::vector<uint8_t> codes;
    std::vector<Bytes> data;  // reads: each good item's bytes (empty for a bad one)
};

enum class ReplyFault {
    none,
    malformed,      // too short, wrong protocol id, lengths that do not add up
    wrongType,      // not an ack-data PDU, or another function
    wrongRef,       // the PDU reference is not the request's
    wrongCount,     // another number of items than asked for
    wrongSize,      // a good item with another amount of data than asked for
};

// Checks a reply against its request (reference, function, items and their
// data sizes) and takes it apart. A reply with a header error is taken (no
// items then), the caller maps the error.
ReplyFault ParseReadReply(std::span<const uint8_t> pdu, uint16_t pduRef, std::span<const Item> items, Reply& out);
ReplyFault ParseWriteReply(std::span<const uint8_t> pdu, uint16_t pduRef, std::size_t items, Reply& out);

const char* FaultText(ReplyFault f);

// ---- TSAPs ------------------------------------------------------------------------

// The remote TSAP of a CPU: connection type (1 PG, 2 OP, 3 S7 basic) in the
// high byte, rack * 32 + slot in the low byte.
constexpr uint16_t RemoteTsap(uint8_t connectionType, uint8_t rack, uint8_t slot) {
    return uint16_t(connectionType << 8 | ((rack & 0x07) << 5 | (slot & 0x1F)));
}
constexpr uint16_t kLocalTsap = 0x0100;

}  // namespace zuls7
