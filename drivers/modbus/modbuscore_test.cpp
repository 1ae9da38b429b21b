// Settings read from ComInfo, the request mapping and the hold-off timers.
#include "modbuscore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace zulmodbus;

TEST(Settings, ReservedBytesAndTheAddressAreReadAsDocumented) {
    ComInfo ci{};
    ci.linkType = 2;
    const uint8_t ip[4] = {192, 168, 1, 10};
    // With linkType 2 the four bytes of baudRate hold the IPv4 address in memory order, so the
    // first byte, 192, becomes the first part of host.
    std::memcpy(&ci.baudRate, ip, 4);
    // Multi-byte settings are little-endian: 0xE8 0x03 is 0x03E8, a time-out of 1000, and 0x10
    // 0x27 is 0x2710, a slave offset of 10000. The single byte 7 sets the three flags checked
    // below at once.
    const uint8_t r2[14] = {0xF6, 0x01, 0xE8, 0x03, 20, 0, 7, 9, 0x10, 0x27, 0, 0, 0, 0};
    std::memcpy(ci.reserved2, r2, sizeof r2);
    const Settings s = ReadSettings(ci);
    EXPECT_TRUE(s.tcp);
    EXPECT_EQ(s.host, "192.168.1.10");
    EXPECT_EQ(s.tcpPort, 502);        // 0x01F6
    EXPECT_EQ(s.responseTimeout.count(), 1000);
    EXPECT_EQ(s.frameGap.count(), 20);
    EXPECT_EQ(s.flags, kFlagSingleWrites | kFlagRs485 | kFlagSwapWords);
    EXPECT_EQ(s.slaveWait.count(), 9);
    EXPECT_EQ(s.slaveOffset, 10000u);

    // A zero port, time-out or slave wait selects a default (502, 500 and 5), so zero itself
    // cannot be configured for them; a zero frame gap stays 0.
    const Settings defaults = ReadSettings(ComInfo{});
    EXPECT_EQ(defaults.tcpPort, 502);
    EXPECT_EQ(defaults.responseTimeout.count(), 500);
    EXPECT_EQ(defaults.frameGap.count(), 0);
    EXPECT_EQ(defaults.slaveWait.count(), 5);
}

TEST(Settings, SerialLineAndItsDeviceRule) {
    ComInfo ci{};
    ci.portNo = 3;
    ci.baudRate = 19200;
    ci.dataBits = 7;
    ci.stopBits = 2;
    ci.parity = 2;
    // Cleared first, because a value inherited from the shell would replace the /dev/ttyS3 that
    // portNo 3 gives.
    unsetenv("ZUL_MODBUS_DEVICE_3");
    Settings s = ReadSettings(ci);
    EXPECT_FALSE(s.tcp);
    EXPECT_EQ(s.device, "/dev/ttyS3");
    EXPECT_EQ(s.baudRate, 19200u);
    EXPECT_EQ(s.parity, 'E');
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.stopBits, 2);
    setenv("ZUL_MODBUS_DEVICE_3", "/dev/pts/9", 1);
    // The variable is looked up on each ReadSettings call, so setting it now takes effect on the
    // same ci.
    EXPECT_EQ(ReadSettings(ci).device, "/dev/pts/9");
    unsetenv("ZUL_MODBUS_DEVICE_3");
    ci.parity = 1;
    EXPECT_EQ(ReadSettings(ci).parity, 'O');
}

// The width counts elements, not bytes or registers. Fields that are not set here stay zero.
RegRequest Req(uint16_t regid, uint8_t code, uint32_t addr, uint16_t width) {
    RegRequest r{};
    r.regid = regid;
    r.widthCode = code;
    r.addr = addr;
    r.width = width;
    return r;
}

// Each row pairs a request with the byte count of its buffer. The low digit of a word width code
// is the element size in bytes, so 0x24 with width 3 needs 12 bytes and covers 6 registers; a bit
// takes one byte.
TEST(Mapping, RequestsBecomeModbusRangesOrAreRefused) {
    struct Case {
        RegRequest r;
        int32_t bytes;
        bool write;
        bool ok;
        uint32_t count;
    } cases[] = {
        {Req(0, 0x00, 5, 10), 10, true, true, 10},        // coils
        {Req(1, 0x00, 5, 10), 10, false, true, 10},       // discrete inputs
        {Req(1, 0x00, 5, 10), 10, true, false, 0},        // read only
        {Req(3, 0x22, 0, 4), 8, false, true, 4},          // input registers
        {Req(3, 0x22, 0, 4), 8, true, false, 0},          // read only
        {Req(4, 0x24, 0, 3), 12, true, true, 6},          // 32-bit: 2 registers each
        {Req(4, 0x28, 0, 3), 24, false, true, 12},        // 64-bit: 4 registers each
        {Req(4, 0x22, 65534, 2), 4, false, true, 2},      // up to the last address
        {Req(4, 0x22, 65535, 2), 4, false, false, 0},     // beyond it
        {Req(4, 0x22, 0, 4), 6, false, false, 0},         // byte count does not match
        {Req(4, 0x12, 0, 4), 4, false, false, 0},         // byte registers
        {Req(4, 0x00, 0, 4), 4, false, false, 0},         // bits of a word area
        {Req(0, 0x22, 0, 4), 8, false, false, 0},         // words of a bit area
        {Req(2, 0x22, 0, 4), 8, false, false, 0},         // no such area
        {Req(4, 0x22, 0, 0), 0, false, false, 0},         // nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.r.regid) + "/" + std::to_string(c.r.widthCode) + "@" + std::to_string(c.r.addr));
        const auto p = PlanRequest(c.r, c.bytes, c.write);
        ASSERT_EQ(bool(p), c.ok);
        // A refused row has no plan to look into, so its count of 0 is never compared.
        if (p) {
            EXPECT_EQ(p->count, c.count);
        }
    }
}

TEST(Mapping, SplitsAtTheModbusLimits) {
    // The plan is dereferenced without a check, so pass only requests that PlanRequest accepts.
    // The byte count is derived from the code to match: one byte per bit, otherwise the code's low
    // digit per element.
    auto sizes = [](uint16_t regid, uint8_t code, uint16_t width, bool write) {
        const RegRequest r = Req(regid, code, 0, width);
        const int elem = code == 0 ? 1 : (code & 0x0F);
        std::vector<uint32_t> out;
        for (const Chunk& c : SplitPlan(*PlanRequest(r, width * elem, write), write)) out.push_back(c.count);
        return out;
    };
    EXPECT_EQ(sizes(4, 0x22, 300, false), (std::vector<uint32_t>{125, 125, 50}));
    EXPECT_EQ(sizes(4, 0x22, 246, true), (std::vector<uint32_t>{123, 123}));
    // The split counts registers, not elements: 100 values of 32 bits are 200 registers, cut after
    // 125, so the 63rd value has one register in each chunk.
    EXPECT_EQ(sizes(4, 0x24, 100, false), (std::vector<uint32_t>{125, 75}));
    EXPECT_EQ(sizes(0, 0x00, 4000, false), (std::vector<uint32_t>{2000, 2000}));
    // Writes have the lower limit: 2000 coils fit one read but need two writes, 1968 and 32.
    EXPECT_EQ(sizes(0, 0x00, 2000, true), (std::vector<uint32_t>{1968, 32}));
    EXPECT_EQ(sizes(4, 0x22, 125, false), (std::vector<uint32_t>{125}));
}

TEST(Mapping, UnitNumbers) {
    EXPECT_EQ(ClassifyUnit(0, false), UnitKind::broadcast);
    EXPECT_EQ(ClassifyUnit(1, false), UnitKind::normal);
    EXPECT_EQ(ClassifyUnit(247, false), UnitKind::normal);
    EXPECT_EQ(ClassifyUnit(248, true), UnitKind::invalid);
    EXPECT_EQ(ClassifyUnit(254, true), UnitKind::invalid);
    // Unit 255 is the one whose class changes with the second argument here; 248 and 254 are
    // refused even when it is true.
    EXPECT_EQ(ClassifyUnit(255, true), UnitKind::normal);
    EXPECT_EQ(ClassifyUnit(255, false), UnitKind::invalid);
}

TEST(Mapping, WordSwapReversesTheWordsOfEachElement) {
    uint16_t w[] = {1, 2, 3, 4, 5, 6, 7, 8};
    SwapElementWords(w, 8, 2);
    EXPECT_EQ(std::vector<uint16_t>(w, w + 8), (std::vector<uint16_t>{2, 1, 4, 3, 6, 5, 8, 7}));
    // This works on the result of the first swap: 2, 1, 4, 3 reversed is 3, 4, 1, 2. The 8 counts
    // words in the whole buffer, not elements.
    SwapElementWords(w, 8, 4);
    EXPECT_EQ(std::vector<uint16_t>(w, w + 8), (std::vector<uint16_t>{3, 4, 1, 2, 7, 8, 5, 6}));
}

TEST(Holdoff, TwoTimeoutsHoldAUnitOffDoublingUpToThirtySecondsAndAnAnswerEndsIt) {
    using namespace std::chrono_literals;
    UnitState u;
    // Time is passed in as a value, so hours of hold-off are tested without sleeping.
    auto t = Clock::time_point{} + 1h;
    u.TimedOut(t);
    EXPECT_TRUE(u.MaySend(t));
    u.TimedOut(t);
    EXPECT_FALSE(u.MaySend(t + 999ms));
    EXPECT_TRUE(u.MaySend(t + 1000ms));  // the probe
    std::vector<long> periods;
    // Each pass moves to the end of the current hold and lets the probe fail. The hold is 1000 ms
    // on entry, so the first value recorded is 2000, and the fifth would be 32000 but is capped at
    // 30000.
    for (int i = 0; i < 7; ++i) {
        t += u.hold.Delay();
        u.TimedOut(t);
        periods.push_back(long(u.hold.Delay().count()));
    }
    EXPECT_EQ(periods, (std::vector<long>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    u.Exception(2);  // an answer, even an exception, shows the unit is there
    EXPECT_FALSE(u.HeldOff());
    EXPECT_TRUE(u.MaySend(t));
    // The answer also cleared the count of time-outs; had it only ended the hold, this single one
    // would start a new hold.
    u.TimedOut(t);
    EXPECT_TRUE(u.MaySend(t));  // one time-out alone holds nothing
}

}  // namespace
