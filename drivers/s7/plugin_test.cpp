// The S7 plug-in loaded with dlopen against snap7's server (through a proxy
// that records every request), the pure-JS client nodes7 on the same
// server, fake CPUs of our own that drip, lie or stay silent, and a host
// context of the test's own.
#include "testing/peers.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <map>

namespace {

using namespace s7test;
using Clock = std::chrono::steady_clock;

// The S7 area codes, the same values ParseS7Address puts into regid for I, Q, M, DB, C and T.
constexpr uint16_t kI = 0x81, kQ = 0x82, kM = 0x83, kDB = 0x84, kC = 0x1C, kT = 0x1D;

// Gives each test its own snap7 server on a free port, so data written by one test is not seen by
// another. Where Snap7Host finds nothing, the test is skipped and why says so.
class S7Snap7 : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here also keeps the test body from running, so the bodies can
    // count on a started server.
    void SetUp() override {
        std::string why;
        if (Snap7Host(why).empty()) GTEST_SKIP() << why;
        port = FreeTcpPort();
        ASSERT_TRUE(server.Start(port)) << server.Log();
    }
    // The PDU sizes of the S7 requests the proxy saw since the last call
    // (connection and setup frames left out).
    std::vector<std::size_t> RequestSizes(RecordingProxy& proxy) {
        std::vector<std::size_t> sizes;
        for (const zuls7::Bytes& f : proxy.Requests()) {
            const auto pdu = zuls7::PduOf(f);
            // The header of an S7 request is 10 bytes long, so byte 10 holds the function code: 4
            // reads, 5 writes. The size check comes first because shorter frames have no such
            // byte.
            if (pdu.size() > 10 && (pdu[10] == 4 || pdu[10] == 5)) sizes.push_back(pdu.size());
        }
        // Forgets what was counted, so a call whose result is ignored serves to start a new count.
        proxy.Clear();
        return sizes;
    }

    TempDir dir;
    // Built from dir's path, so it must stay declared after dir: the folder then exists before the
    // server and goes away after it.
    Snap7Server server{dir.path()};
    int port = 0;
};

struct AreaCase {
    const char* name;
    RegRequest req;
    int seed;
};

TEST_F(S7Snap7, EveryAreaAndWidthReadsTheServersBytes) {
    Plugin plc(S7ComInfo({.tcpPort = uint16_t(port)}));
    ASSERT_TRUE(plc.ok());
    // The seed picks the byte pattern expected of the server: the DB number for data blocks, the
    // area code for the other areas.
    const AreaCase cases[] = {
        {"DB1 bytes", S7Request(kDB, 1, 0x11, 5, 3), 1},
        {"DB10 words", S7Request(kDB, 10, 0x12, 4, 3), 10},
        {"DB2 dwords", S7Request(kDB, 2, 0x14, 8, 2), 2},
        {"DB1 reals", S7Request(kDB, 1, 0x14, 100, 1), 1},
        {"DB1 64-bit", S7Request(kDB, 1, 0x18, 16, 2), 1},
        {"M words", S7Request(kM, 0, 0x12, 10, 4), 0x83},
        {"I bytes", S7Request(kI, 0, 0x11, 0, 8), 0x81},
        {"Q dwords", S7Request(kQ, 0, 0x14, 4, 2), 0x82},
        {"counters", S7Request(kC, 0, 0x22, 0, 3), 0x1C},
        {"timers", S7Request(kT, 0, 0x22, 0, 2), 0x1D},
    };
    for (const AreaCase& c : cases) {
        std::vector<uint8_t> got;
        ASSERT_EQ(plc.Read(c.req, got), PLCDRV_OK) << c.name;
        // Counters and timers from number 0 only: snap7 takes counter k from
        // byte k / 2, where a CPU holds it at 2 k.
        EXPECT_EQ(got, AsZulSees(Expected(c.seed, c.req.addr, uint32_t(got.size())), c.req.widthCode)) << c.name;
    }
    // Bits: M3.6 .. M4.3 picked out of their bytes, one byte 0/1 each.
    std::vector<uint8_t> bits;
    // The start address is in bits: 3 * 8 + 6 = 30 is M3.6, and six bits from there reach into the
    // next byte.
    ASSERT_EQ(plc.Read(S7Request(kM, 0, 0x00, 3 * 8 + 6, 6), bits), PLCDRV_OK);
    const auto bytes = Expected(0x83, 3, 2);
    for (uint32_t i = 0; i < 6; ++i) {
        // Counted from M3.0, the first of the two expected bytes: i = 0 gives bit 6 of M3, i = 2
        // gives bit 8, which is bit 0 of M4.
        const uint32_t bit = 6 + i;
        EXPECT_EQ(bits[i], (bytes[bit / 8] >> (bit % 8)) & 1) << "bit " << i;
    }
}

// Checks the byte order against an independent client in both directions; a swap made twice inside
// the plug-in would pass a test that only reads back its own writes.
TEST_F(S7Snap7, WritesAreSeenByTheJsClientAndItsWritesByUs) {
    Plugin plc(S7ComInfo({.tcpPort = uint16_t(port)}));
    ASSERT_TRUE(plc.ok());
    ASSERT_EQ(plc.Write(S7Request(kDB, 1, 0x12, 200, 2), {0x12, 0x34, 0xAB, 0xCD}), PLCDRV_OK);
    ASSERT_EQ(plc.Write(S7Request(kQ, 0, 0x00, 8 * 5 + 1, 3), {1, 0, 1}), PLCDRV_OK);
    ASSERT_EQ(plc.Write(S7Request(kM, 0, 0x18, 40, 1), {1, 2, 3, 4, 5, 6, 7, 8}), PLCDRV_OK);
    ASSERT_EQ(plc.Write(S7Request(kC, 0, 0x22, 5, 1), {0x01, 0x23}), PLCDRV_OK);
    // Words go out big-endian: zul's host-order 0x3412 is 0x34 0x12 on the CPU.
    EXPECT_EQ(JsonBytes(JsClient(port, {"read", "DB1,BYTE200.4"})), (std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}));
    // The 64-bit value is swapped within each word, not reversed over all eight bytes: 1 2 3 4
    // arrives as 2 1 4 3.
    EXPECT_EQ(JsonBytes(JsClient(port, {"read", "MB40.8"})), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5, 8, 7}));
    uint8_t q5 = Pattern(0x82, 5);
    // The three bits start at 8 * 5 + 1, so they are Q5.1 to Q5.3. 0x0E clears them, then bits 1
    // and 3 are set for the values 1, 0, 1. The other bits of QB5 and all of QB6 must keep their
    // pattern.
    q5 = uint8_t((q5 & ~0x0E) | 0x02 | 0x08);
    EXPECT_EQ(JsonBytes(JsClient(port, {"read", "QB5.2"})), (std::vector<uint8_t>{q5, Pattern(0x82, 6)}));

    const std::string out = JsClient(port, {"write", "DB10,BYTE30.3", "[9,8,7]"});
    ASSERT_NE(out.find("\"written\":true"), std::string::npos) << out;
    std::vector<uint8_t> got;
    ASSERT_EQ(plc.Read(S7Request(kDB, 10, 0x11, 30, 3), got), PLCDRV_OK);
    EXPECT_EQ(got, (std::vector<uint8_t>{9, 8, 7}));
}

TEST_F(S7Snap7, RequestsArePackedUpToThePduSizeAndSplitAboveIt) {
    // Stands between plug-in and server, so the requests can be counted and measured as they are
    // sent.
    RecordingProxy proxy(port);
    Plugin plc(S7ComInfo({.tcpPort = uint16_t(proxy.port())}));
    std::vector<uint8_t> got;
    // snap7 grants the 480 we ask for: one reply carries 480 - 18 = 462 bytes.
    ASSERT_EQ(plc.Read(S7Request(kDB, 1, 0x11, 0, 462), got), PLCDRV_OK);
    EXPECT_EQ(got, Expected(1, 0, 462));
    EXPECT_EQ(RequestSizes(proxy).size(), 1u);
    ASSERT_EQ(plc.Read(S7Request(kDB, 1, 0x12, 0, 700), got), PLCDRV_OK);
    EXPECT_EQ(got, AsZulSees(Expected(1, 0, 1400), 0x12));
    // 700 words are 1400 bytes. Three replies of 462 carry 1386, so the last 14 need a fourth
    // request.
    EXPECT_EQ(RequestSizes(proxy).size(), 4u);
    // Writes: every request within 480 bytes, and the data arrives whole.
    std::vector<uint8_t> values(1000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = uint8_t(i * 3);
    ASSERT_EQ(plc.Write(S7Request(kDB, 1, 0x14, 1000, 250), values), PLCDRV_OK);
    auto sizes = RequestSizes(proxy);
    // A write of one item spends 10 + 2 + 12 + 4 = 28 bytes before its data, which leaves 452 of
    // 480: 1000 bytes go as 452, 452 and 96.
    EXPECT_EQ(sizes.size(), 3u);
    for (std::size_t s : sizes) EXPECT_LE(s, 480u);
    ASSERT_EQ(plc.Read(S7Request(kDB, 1, 0x11, 1000, 1000), got), PLCDRV_OK);
    // Written as double words but read back as bytes, so the expected values need the double word
    // swap applied here.
    EXPECT_EQ(got, AsZulSees(values, 0x14));
    // 30 bits written: one item each, 20 to a request at most.
    RequestSizes(proxy);
    // Result ignored on purpose: this drops the requests of the read above, which would otherwise
    // count as bit writes.
    ASSERT_EQ(plc.Write(S7Request(kM, 0, 0x00, 800, 30), std::vector<uint8_t>(30, 1)), PLCDRV_OK);
    sizes = RequestSizes(proxy);
    ASSERT_EQ(sizes.size(), 2u);
    // A full request: 10 bytes of header, 2 for function and item count, 12 for each of 20
    // addresses. In the data each bit takes a 4-byte head, its value and a fill byte, but the last
    // one has no fill byte: 371 in all.
    EXPECT_EQ(sizes[0], 10 + 2 + 20 * 12 + 19 * 6 + 5u);
    for (std::size_t s : sizes) EXPECT_LE(s, 480u);
    const uint8_t last = uint8_t((Pattern(0x83, 103) & 0xC0) | 0x3F);  // bits 30 and 31 untouched
    EXPECT_EQ(JsonBytes(JsClient(port, {"read", "MB100.4"})), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, last}));
}

// A refusal by the CPU comes back as the item's own S7 return code, unlike PLCDRV_DEVFAIL for a
// request the plug-in turns down itself.
TEST_F(S7Snap7, RefusedItemsBecomeTheirResults) {
    Plugin plc(S7ComInfo({.tcpPort = uint16_t(port)}));
    std::vector<uint8_t> got;
    EXPECT_EQ(plc.Read(S7Request(kDB, 99, 0x11, 0, 4), got), 0x8A);      // no DB99: object does not exist
    // Four words from byte 60 end at byte 67, so the start is inside the block and only the end is
    // not.
    EXPECT_EQ(plc.Read(S7Request(kDB, 2, 0x12, 60, 4), got), 0x85);      // DB2 has 64 bytes: out of range
    EXPECT_EQ(plc.Write(S7Request(kM, 0, 0x11, 300, 1), {1}), 0x85);
    EXPECT_EQ(plc.Read(S7Request(0x85, 0, 0x11, 0, 1), got), PLCDRV_DEVFAIL);  // not an S7 area: nothing sent
    // The link stays up after refused items.
    ASSERT_EQ(plc.Read(S7Request(kDB, 2, 0x11, 0, 2), got), PLCDRV_OK);
    EXPECT_EQ(got, Expected(2, 0, 2));
}

TEST_F(S7Snap7, StoppedServerTimesOutWithoutStormAndComesBack) {
    Plugin plc(S7ComInfo({.tcpPort = uint16_t(port), .timeoutMs = 300}));
    std::vector<uint8_t> got;
    // Brings the link up first, so that stopping the server breaks a working connection.
    ASSERT_EQ(plc.Read(S7Request(kDB, 1, 0x11, 0, 2), got), PLCDRV_OK);
    server.Stop();
    const auto t0 = Clock::now();
    int answers = 0;
    while (Clock::now() - t0 < 1500ms) {
        EXPECT_EQ(plc.Read(S7Request(kDB, 1, 0x11, 0, 2), got), PLCDRV_TIMEOUT);
        ++answers;
    }
    // With 300 ms spent on each read, 1500 ms would hold only about five answers. More than 20
    // shows that reads fail quickly while the port refuses.
    EXPECT_GT(answers, 20);  // refused connections answer at once, backing off
    // The same port again, since the plug-in keeps dialling the address it was set up with.
    ASSERT_TRUE(server.Start(port)) << server.Log();
    EXPECT_TRUE(Eventually([&] { return plc.Read(S7Request(kDB, 1, 0x11, 0, 2), got) == PLCDRV_OK; }, 15s));
}

TEST(S7Fakes, TsapsFromRackAndSlotOrConnectionType) {
    struct Case {
        S7Options o;
        uint16_t tsap;
    };
    // The high byte is the connection type plus one, the low byte rack * 32 + slot. Rack 1, slot
    // 3, type 1 gives 1 * 32 + 3 = 0x23 below 0x02, so 0x0223. The empty options show the
    // defaults: rack 0, slot 1, type 0.
    const Case cases[] = {{{}, 0x0101}, {{.rack = 0, .slot = 2}, 0x0102}, {{.rack = 1, .slot = 3, .connectionType = 1}, 0x0223},
                          {{.connectionType = 2}, 0x0301}};
    for (const Case& c : cases) {
        FakePlc fake(FakeMode::good);
        S7Options o = c.o;
        o.tcpPort = uint16_t(fake.port());
        Plugin plc(S7ComInfo(o));
        std::vector<uint8_t> got;
        ASSERT_EQ(plc.Read(S7Request(kDB, 1, 0x11, 0, 4), got), PLCDRV_OK);
        EXPECT_EQ(got, std::vector<uint8_t>(4, 0xA5));
        ASSERT_EQ(fake.tsaps().size(), 1u);
        EXPECT_EQ(fake.tsaps()[0], c.tsap);
    }
}

TEST(S7Fakes, DrippingAndLyingPeersAreRefusedWithinTheDeadline) {
    struct Case {
        const char* name;
        FakeMode mode;
        int32_t result;
    };
    // A complete reply that does not fit the request is PLCDRV_DEVFAIL; when no usable reply
    // arrives in time, garbage included, the result is PLCDRV_TIMEOUT.
    const Case cases[] = {
        {"drips its reply", FakeMode::drip, PLCDRV_TIMEOUT},
        {"never answers", FakeMode::silent, PLCDRV_TIMEOUT},
        {"answers another request", FakeMode::wrongRef, PLCDRV_DEVFAIL},
        {"answers one item fewer", FakeMode::wrongCount, PLCDRV_DEVFAIL},
        {"answers too little data", FakeMode::wrongSize, PLCDRV_DEVFAIL},
        {"answers garbage", FakeMode::garbage, PLCDRV_TIMEOUT},
    };
    for (const Case& c : cases) {
        FakePlc fake(c.mode);
        Plugin plc(S7ComInfo({.tcpPort = uint16_t(fake.port()), .timeoutMs = 400}));
        std::vector<uint8_t> got;
        const auto t0 = Clock::now();
        EXPECT_EQ(plc.Read(S7Request(kDB, 1, 0x11, 0, 2), got), c.result) << c.name;
        // Three times the timeout leaves room for a slow machine, yet still catches a deadline
        // that starts anew with every dripped byte.
        EXPECT_LT(Clock::now() - t0, 1200ms) << c.name;
        EXPECT_EQ(got, std::vector<uint8_t>(2, 0xEE)) << c.name << ": nothing of a bad reply is delivered";
        // The next request goes out on a fresh connection: a late or lying
        // reply never answers it.
        plc.Read(S7Request(kDB, 1, 0x11, 0, 2), got);
        // The second read's own result does not matter, only that it made the peer see a second
        // connection.
        EXPECT_TRUE(Eventually([&] { return fake.connections() == 2; }, 2s)) << c.name;
    }
}

// A host context of the test's own: named settings, the counters file and
// the log lines it is handed.
struct TestHost {
    // Called through the C interface, so the object comes back from self, which is ctx.host. Like
    // the real file, the content is replaced as a whole, never appended to.
    static int32_t Replace(void* self, const char* name, const void* data, uint32_t size) {
        auto* h = static_cast<TestHost*>(self);
        std::lock_guard<std::mutex> l(h->mu);
        h->files[name].assign(static_cast<const char*>(data), size);
        return 0;
    }
    static void Log(void* self, int32_t level, const char* format, ...) {
        auto* h = static_cast<TestHost*>(self);
        char line[512];
        va_list args;
        // The line buffer bounds the text: anything past 511 characters is cut off, not written
        // beyond it.
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        std::lock_guard<std::mutex> l(h->mu);
        // The level goes in front as a number, so a test can check level and text with one search.
        h->lines.push_back(std::to_string(level) + " " + line);
    }
    // ctx points at this object and into its settings vector, so a TestHost must stay in place and
    // outlive the plug-in using it. size, replaceFile and log must all be set, or HostLink does
    // not take the host.
    explicit TestHost(std::vector<PlcDrvSetting> s) : settings(std::move(s)) {
        ctx.size = sizeof ctx;
        ctx.version = PLCDRV_VERSION;
        ctx.portDirFd = -1;
        ctx.portDir = "/nowhere";
        ctx.replaceFile = &Replace;
        ctx.log = &Log;
        ctx.settingCount = uint32_t(settings.size());
        ctx.settings = settings.data();
        ctx.host = this;
    }
    std::string File(const std::string& name) {
        std::lock_guard<std::mutex> l(mu);
        // A file that was never written reads as empty, so a search in it fails instead of
        // crashing.
        return files[name];
    }
    std::string Lines() {
        std::lock_guard<std::mutex> l(mu);
        std::string all;
        for (const auto& s : lines) all += s + "\n";
        return all;
    }
    std::vector<PlcDrvSetting> settings;
    PlcDrvHost ctx{};
    std::mutex mu;
    std::map<std::string, std::string> files;
    std::vector<std::string> lines;
};

TEST(S7Host, NamedSettingsCountersAndLogThroughTheHost) {
    FakePlc fake(FakeMode::good);
    TestHost host({{"remoteTsap", "0x0302"}, {"localTsap", "0x1000"}, {"pduSize", "240"}, {"bogus", "1"}});
    {
        Plugin plc(S7ComInfo({.tcpPort = uint16_t(fake.port())}), &host.ctx);
        std::vector<uint8_t> got;
        // A reply of 240 bytes carries 240 - 18 = 222 of data, so 300 bytes take two reads.
        ASSERT_EQ(plc.Read(S7Request(kDB, 1, 0x11, 0, 300), got), PLCDRV_OK);  // over one 240-byte PDU
        EXPECT_EQ(fake.reads(), 2);
    }
    // The named setting wins over the TSAP made from rack and slot, which would be 0x0101. It also
    // shows that the unknown setting did not stop the others from being applied.
    ASSERT_EQ(fake.tsaps(), std::vector<uint16_t>{0x0302});
    ASSERT_EQ(fake.pduWishes(), std::vector<uint16_t>{240});
    EXPECT_NE(host.File("s7").find("link up connects=1 failures=0 pdu=240"), std::string::npos) << host.File("s7");
    EXPECT_NE(host.Lines().find("S7 setting ignored: unknown setting bogus"), std::string::npos) << host.Lines();

    // A link that cannot be opened is logged once, not at every retry, and
    // its return once.
    const int dead = FreeTcpPort();
    TestHost quiet({});
    Plugin plc(S7ComInfo({.tcpPort = uint16_t(dead), .timeoutMs = 200}), &quiet.ctx);
    std::vector<uint8_t> got;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(plc.Read(S7Request(kDB, 1, 0x11, 0, 2), got), PLCDRV_TIMEOUT);
    EXPECT_NE(quiet.File("s7").find("link down"), std::string::npos) << quiet.File("s7");
    const std::string lines = quiet.Lines();
    // Lines() ends each entry with a newline, so the count of newlines is the count of log lines:
    // one for five failed reads.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("4 S7 link down: 127.0.0.1:" + std::to_string(dead)), std::string::npos) << lines;
}

// Calls the exported symbols directly, without the Plugin helper, as a host does when it loads the
// library.
TEST(S7Host, VersionAndCapabilities) {
    void* lib = ::dlopen((std::string(ZUL_LIB_DIR) + "/libzuls7.so").c_str(), RTLD_NOW);
    ASSERT_TRUE(lib);
    const auto* version = static_cast<const uint32_t*>(::dlsym(lib, "PlcDrvVersion"));
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, PLCDRV_VERSION);
    auto cmd = reinterpret_cast<PlcDrvCmdFn>(::dlsym(lib, "PlcDrvCmd"));
    PlcDrvCaps caps{};
    // The caller states the size of its struct; CmdCaps answers PLCDRV_UNKNOWN_COMMAND if it is
    // too small.
    caps.size = sizeof caps;
    void* argv[] = {&caps, nullptr, nullptr, nullptr};
    ASSERT_EQ(cmd("Caps", nullptr, argv), PLCDRV_OK);
    EXPECT_STREQ(caps.name, "s7");
    EXPECT_EQ(caps.flags & PLCDRV_CAP_SLAVE, 0u);
    EXPECT_EQ(cmd("Bogus", nullptr, argv), PLCDRV_UNKNOWN_COMMAND);
}

}  // namespace
