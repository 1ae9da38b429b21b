// The one way tests build register requests and port settings: by field name,
// so that a call reads the same in every file, e.g.
//   Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2})
//   Com({.linkType = 0, .portNo = 2, .maxWordPack = 64})
// Fields left out are 0; designated initialisers go in the order below.
#pragma once

#include <zul/plcdrv.h>

#include <cstdint>

namespace zul::testing {

// Fields of a RegRequest in the order of a register name
// (PLC:AREA:TYPE:ADDR:WIDTH:AREANO:SUBNO), then the port and the flags.
struct ReqFields {
    uint8_t plcno = 0;
    uint16_t regid = 0;
    uint8_t widthCode = 0;
    uint32_t addr = 0;
    uint16_t width = 0;
    uint16_t areaNo = 0;
    uint16_t subNo = 0;
    uint16_t portNo = 0;
    uint32_t reqFlags = 0;  // ZUL_REQ_* bits
    uint8_t pri = 0;        // priority code, placed in bits 16-23 of reqFlags
    uint16_t carried4 = 0;
    uint16_t carried6 = 0;
};

inline RegRequest Req(const ReqFields& f) {
    RegRequest r{};
    r.reqFlags = f.reqFlags | uint32_t(f.pri) << ZUL_REQ_PRI_SHIFT;
    r.carried4 = f.carried4;
    r.carried6 = f.carried6;
    r.portNo = f.portNo;
    r.plcno = f.plcno;
    r.widthCode = f.widthCode;
    r.regid = f.regid;
    r.width = f.width;
    r.addr = f.addr;
    r.areaNo = f.areaNo;
    r.subNo = f.subNo;
    return r;
}

// Fields of a ComInfo (the reserved bytes stay 0).
struct ComFields {
    uint8_t linkType = 0;
    uint16_t portNo = 0;
    uint16_t serialMode = 0;
    uint16_t byteOrder = 0;
    uint8_t dataBits = 0;
    uint8_t parity = 0;
    uint32_t baudRate = 0;
    uint8_t stopBits = 0;
    uint8_t masterSlaveMode = 0;
    uint16_t slaveNo = 0;
    uint16_t maxWordPack = 0;
    uint16_t maxBitPack = 0;
    uint8_t wordPackGap = 0;
    uint8_t bitPackGap = 0;
    uint8_t comIntervals = 0;
};

inline ComInfo Com(const ComFields& f) {
    ComInfo ci{};
    ci.linkType = f.linkType;
    ci.portNo = f.portNo;
    ci.serialMode = f.serialMode;
    ci.byteOrder = f.byteOrder;
    ci.dataBits = f.dataBits;
    ci.parity = f.parity;
    ci.baudRate = f.baudRate;
    ci.stopBits = f.stopBits;
    ci.masterSlaveMode = f.masterSlaveMode;
    ci.slaveNo = f.slaveNo;
    ci.maxWordPack = f.maxWordPack;
    ci.maxBitPack = f.maxBitPack;
    ci.wordPackGap = f.wordPackGap;
    ci.bitPackGap = f.bitPackGap;
    ci.comIntervals = f.comIntervals;
    return ci;
}

}  // namespace zul::testing
