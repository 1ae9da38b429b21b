// Raw records shared with the panel's client programs and the driver plug-ins.
// Every record is copied byte for byte to and from files, FIFOs and plug-ins,
// so the layouts below are the wire formats: little-endian, no hidden padding.
#pragma once

#include <zul/plcdrv.h>

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "records are stored in host order, which must be little-endian");

namespace zul {

// ---- register request helpers ---------------------------------------------

inline int ElemBytes(const RegRequest& r) { int b = r.widthCode & 0x0F; return b ? b : 1; }
inline int UnitBytes(const RegRequest& r) { int b = r.widthCode >> 4; return b ? b : 1; }
inline int WidthCodeOf(const RegRequest& r) { return r.widthCode & 0x0F; }
inline bool IsNoRead(const RegRequest& r) { return (r.reqFlags & ZUL_REQ_NOREAD) != 0; }
inline uint8_t PriCode(const RegRequest& r) { return static_cast<uint8_t>(r.reqFlags >> ZUL_REQ_PRI_SHIFT); }

// Value length in bytes: width x element bytes.
inline int GetRegBuffLen(const RegRequest& r) { return int(r.width) * ElemBytes(r); }

// Address units covered by the request.
inline uint32_t AddrSpan(const RegRequest& r) { return uint32_t(r.width) * ElemBytes(r) / UnitBytes(r); }

// Group key: plcno, regid, widthCode, areaNo and the noRead bit.
inline bool SameGroup(const RegRequest& a, const RegRequest& b) {
    return a.plcno == b.plcno && a.regid == b.regid && a.widthCode == b.widthCode &&
           a.areaNo == b.areaNo && IsNoRead(a) == IsNoRead(b);
}

// Register key: group key plus addr and width.
inline bool SameRegister(const RegRequest& a, const RegRequest& b) {
    return SameGroup(a, b) && a.addr == b.addr && a.width == b.width;
}

// ---- organisation, index and map files --------------------------------------

struct OrgHeader {
    uint32_t nodeCount;
    uint32_t firstNode;
    uint32_t lastNode;
};
static_assert(sizeof(OrgHeader) == 12);

struct OrgNode {
    RegRequest request;      //  0
    uint32_t stampSec;       // 24
    uint32_t stampUsec;      // 28
    uint16_t logCount;       // 32
    uint16_t reserved34;     // 34
    uint8_t nodeStatus;      // 36: 0 not yet read, else the last device result
    uint8_t reserved37[7];   // 37
    uint32_t dataOffset;     // 44
    uint32_t prevNode;       // 48
    uint32_t nextNode;       // 52
};
static_assert(sizeof(OrgNode) == 56);
static_assert(offsetof(OrgNode, dataOffset) == 44 && offsetof(OrgNode, nextNode) == 52);

struct IndexRecord {
    uint16_t plcno;
    uint16_t regid;
    uint16_t areaNo;
    uint8_t widthCode;
    uint8_t noRead;
    uint32_t groupFirst;
    uint32_t mapPcs;
};
static_assert(sizeof(IndexRecord) == 16);

struct MapRecord {
    uint32_t addr;
    uint16_t width;
    uint16_t subNo;
    uint32_t nodeOffset;
};
static_assert(sizeof(MapRecord) == 12);

// ---- in-memory lists (also written raw into reply files) -------------------

struct ListHead {
    uint16_t count;
    uint16_t nextFree;  // where the search for a free entry starts
    uint16_t first;     // 0 when empty
    uint16_t last;      // 0 when empty
};
static_assert(sizeof(ListHead) == 8);

inline constexpr uint16_t kEndOfChain = 0xFFFF;

struct FastEntry {
    RegRequest request;   //  0
    int32_t orgOffset;    // 24: 0 or -1 when the node was not found
    uint16_t prev;        // 28
    uint16_t next;        // 30: kEndOfChain for the last member
    uint16_t FILENO;      // 32
    uint16_t inUse;       // 34
    uint16_t LOGTIMES;    // 36
    uint16_t unused38;    // 38
};
static_assert(sizeof(FastEntry) == 40);

struct RtEntry {
    RegRequest request;   //  0
    uint16_t kind;        // 24: low nibble 3 read, 6 read-change-write, 7 write; bits 8-15 cmdArg
    uint8_t result;       // 26: 0 pending (0x10 also pending), else final result
    uint8_t inUse;        // 27
    uint16_t prev;        // 28
    uint16_t next;        // 30
    uint16_t FILENO;      // 32
    uint16_t unused34;    // 34
    uint32_t operState;   // 36
};
static_assert(sizeof(RtEntry) == 40);
static_assert(offsetof(RtEntry, operState) == 36);

}  // namespace zul
