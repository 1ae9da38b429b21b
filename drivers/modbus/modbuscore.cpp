/*
 * Turns the raw ComInfo into Settings, and a zul register request into a Plan that is then cut
 * into chunks of legal size. PlanRequest does the checking; SplitPlan and SwapElementWords rely on
 * its result and test little themselves. Apart from the environment lookup for the serial device,
 * results depend only on the arguments.
 */
#include "modbuscore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zulmodbus {

namespace {

using zuldrv::Le16;
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::string SerialDevice(uint16_t portNo) {
    const std::string name = "ZUL_MODBUS_DEVICE_" + std::to_string(portNo);
    const char* override = std::getenv(name.c_str());
    if (override && *override) return override;
    return "/dev/ttyS" + std::to_string(portNo);
}

Settings ReadSettings(const ComInfo& ci) {
    Settings s;
    const uint8_t* r = ci.reserved2;
    s.tcp = ci.linkType == 2;
    s.slave = ci.masterSlaveMode == 1;
    s.portNo = ci.portNo;
    s.host = DottedAddress(ci);
    // A zero field keeps the default from Settings. The frame gap below is copied even when 0,
    // because there 0 has a meaning of its own.
    if (const uint16_t port = Le16(r)) s.tcpPort = port;
    if (const uint16_t t = Le16(r + 2)) s.responseTimeout = milliseconds{t};
    s.frameGap = milliseconds{Le16(r + 4)};
    s.flags = r[6];
    if (r[7]) s.slaveWait = milliseconds{r[7]};
    s.slaveOffset = Le32(r + 8);
    if (const uint16_t idle = Le16(r + 12)) s.idleTimeout = std::chrono::seconds{idle};
    if (!s.tcp) {
        s.device = SerialDevice(ci.portNo);
        s.baudRate = ci.baudRate ? ci.baudRate : 9600;
        s.parity = ci.parity == 1 ? 'O' : ci.parity == 2 ? 'E' : 'N';
        s.dataBits = ci.dataBits == 7 ? 7 : 8;
        s.stopBits = ci.stopBits == 2 ? 2 : 1;
    }
    return s;
}

std::optional<Plan> PlanRequest(const RegRequest& r, int32_t byteCount, bool write) {
    Plan p;
    switch (r.regid) {
    case 0: p.area = Area::coils; p.bits = true; break;
    case 1: p.area = Area::discreteInputs; p.bits = true; break;
    case 3: p.area = Area::inputRegisters; break;
    case 4: p.area = Area::holdingRegisters; break;
    default: return std::nullopt;
    }
    if (write && (p.area == Area::discreteInputs || p.area == Area::inputRegisters)) return std::nullopt;
    uint32_t elementBytes = 1;
    if (p.bits) {
        // Only the low four bits must be zero for bit areas: 0x10 passes, 0x22 does not.
        if ((r.widthCode & 0x0F) != 0) return std::nullopt;
    } else {
        switch (r.widthCode) {
        case 0x22: p.wordsPerElement = 1; break;
        case 0x24: p.wordsPerElement = 2; break;
        case 0x28: p.wordsPerElement = 4; break;
        default: return std::nullopt;
        }
        elementBytes = 2 * p.wordsPerElement;
    }
    p.count = uint32_t(r.width) * (p.bits ? 1 : p.wordsPerElement);
    // A width of 3 with code 0x24 is 6 registers and must come with 12 bytes. The negative test
    // has to precede the unsigned cast, and 64 bits keep the product from wrapping.
    if (r.width == 0 || byteCount < 0 || uint64_t(byteCount) != uint64_t(r.width) * elementBytes) return std::nullopt;
    // Address 65534 with two registers still fits, 65535 with two does not. This also makes the
    // cast to 16 bits below lossless.
    if (uint64_t(r.addr) + p.count > 65536) return std::nullopt;
    p.start = uint16_t(r.addr);
    return p;
}

std::vector<Chunk> SplitPlan(const Plan& p, bool write) {
    const uint32_t limit =
        p.bits ? (write ? kMaxWriteBits : kMaxReadBits) : (write ? kMaxWriteRegisters : kMaxReadRegisters);
    std::vector<Chunk> chunks;
    // Offsets count from the plan's start, in registers or bits: reading 300 registers gives
    // 0/125, 125/125 and 250/50.
    for (uint32_t at = 0; at < p.count; at += limit) chunks.push_back({at, std::min(limit, p.count - at)});
    return chunks;
}

UnitKind ClassifyUnit(uint8_t unit, bool tcp) {
    if (unit == 0) return UnitKind::broadcast;
    if (unit <= 247 || (tcp && unit == 255)) return UnitKind::normal;
    return UnitKind::invalid;
}

// Reversing twice restores the order, so the same call serves both directions: 1, 2, 3, 4 becomes
// 2, 1, 4, 3 with two words per element and 4, 3, 2, 1 with four. An incomplete element at the end
// is left alone.
void SwapElementWords(uint16_t* words, std::size_t count, uint32_t wordsPerElement) {
    if (wordsPerElement < 2) return;
    for (std::size_t i = 0; i + wordsPerElement <= count; i += wordsPerElement)
        std::reverse(words + i, words + i + wordsPerElement);
}


}  // namespace zulmodbus
