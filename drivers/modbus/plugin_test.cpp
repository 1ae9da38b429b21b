// The plug-in loaded with dlopen, as zul loads it, against pymodbus servers on
// 127.0.0.1 (TCP) and on a socat pty pair (RTU). Server values are checked
// with a libmodbus client of the test's own.
#include "testing/peers.h"
#include "testing/plugin.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace mbtest;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kCoils = 0, kDiscrete = 1, kInputs = 3, kHolding = 4;

// The test's own view of the server.
class Checker {
public:
    // A failed connect is only remembered here. The read methods then return an empty vector,
    // which fails the comparison in the calling test instead of stopping the program.
    explicit Checker(int port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_response_timeout(ctx_, 2, 0);
        connected_ = modbus_connect(ctx_) == 0;
    }
    ~Checker() {
        // Closing comes first, since modbus_free releases the context but does not close its
        // socket.
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    std::vector<uint16_t> Registers(int unit, int addr, int n) {
        std::vector<uint16_t> v(static_cast<std::size_t>(n));
        modbus_set_slave(ctx_, unit);
        // A short or failed read clears the vector, so the zeros it was created with can never
        // pass for values from the server.
        if (!connected_ || modbus_read_registers(ctx_, addr, n, v.data()) != n) v.clear();
        return v;
    }
    std::vector<uint8_t> Coils(int unit, int addr, int n) {
        // One byte per coil, 0 or 1, the same layout the plug-in uses for bits.
        std::vector<uint8_t> v(static_cast<std::size_t>(n));
        modbus_set_slave(ctx_, unit);
        if (!connected_ || modbus_read_bits(ctx_, addr, n, v.data()) != n) v.clear();
        return v;
    }

private:
    modbus_t* ctx_;
    bool connected_ = false;
};

// Runs the plug-in as a TCP master against a server on a free local port. A test calls StartServer
// before Connect, because Connect takes the port chosen there; the counters path is already in the
// environment by then, as SetUp runs first.
class TcpMaster : public ::testing::Test {
protected:
    void StartServer(const std::string& units = "1", const std::string& slow = {}) {
        port = FreeTcpPort();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(server.StartTcp(port, units, slow)) << server.Log();
    }
    std::unique_ptr<Plugin> Connect(ModbusOptions o = {}) {
        o.tcpPort = uint16_t(port);
        // Zero means the test gave no time-out. Left at zero, the plug-in would use its own
        // default of 500 ms.
        if (!o.responseTimeoutMs) o.responseTimeoutMs = 1000;  // generous: the machine may be busy
        auto p = std::make_unique<Plugin>(TcpComInfo(o));
        EXPECT_TRUE(p->ok());
        return p;
    }
    void SetUp() override { setenv("ZUL_MODBUS_STATS", (dir.path() / "modbus").c_str(), 1); }
    void TearDown() override { unsetenv("ZUL_MODBUS_STATS"); }
    std::string Stats() { return ReadText(dir.path() / "modbus"); }

    // Declared before server, which is built from its path; members are destroyed in reverse
    // order, so the directory outlives the server.
    TempDir dir;
    ModbusServer server{dir.path()};
    int port = 0;
};

TEST_F(TcpMaster, EveryAreaIsReadWithItsFunctionAndTheWritableOnesAreWritten) {
    StartServer();
    auto plc = Connect();
    std::vector<uint8_t> got;
    ASSERT_EQ(plc->Read(Request(1, kHolding, 0x22, 10, 3), got), 0);
    // The server's starting values can be told from the address: holding register n reads n, input
    // register n reads 7n + 1 (10 gives 71), and discrete inputs 3 and 6 are on in the range read
    // below.
    EXPECT_EQ(got, Words({10, 11, 12}));
    ASSERT_EQ(plc->Read(Request(1, kInputs, 0x22, 10, 2), got), 0);
    EXPECT_EQ(got, Words({71, 78}));
    ASSERT_EQ(plc->Read(Request(1, kDiscrete, 0x00, 2, 5), got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 0, 0, 1}));

    ASSERT_EQ(plc->Write(Request(1, kHolding, 0x22, 20, 2), Words({0xBEEF, 7})), 0);
    // The 9 is deliberate: any non-zero byte switches a coil on, and it reads back as 1.
    ASSERT_EQ(plc->Write(Request(1, kCoils, 0x00, 5, 4), {1, 0, 1, 9}), 0);
    // Written values are checked through a separate client, since a mistake made alike in the
    // plug-in's write and read would cancel out.
    Checker check(port);
    EXPECT_EQ(check.Registers(1, 20, 2), (std::vector<uint16_t>{0xBEEF, 7}));
    EXPECT_EQ(check.Coils(1, 5, 4), (std::vector<uint8_t>{1, 0, 1, 1}));
    ASSERT_EQ(plc->Read(Request(1, kCoils, 0x00, 5, 4), got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 0, 1, 1}));

    // One-element writes, with and without the single-write function codes.
    for (uint8_t flags : {uint8_t(0), uint8_t(1)}) {
        auto single = Connect({.flags = flags});
        // Adding flags to the address gives each mode its own register and coil, so what the first
        // pass wrote cannot satisfy the second.
        ASSERT_EQ(single->Write(Request(1, kHolding, 0x22, 30 + flags, 1), Words({uint16_t(500 + flags)})), 0);
        ASSERT_EQ(single->Write(Request(1, kCoils, 0x00, 30 + flags, 1), {1}), 0);
        EXPECT_EQ(check.Registers(1, 30 + flags, 1), (std::vector<uint16_t>{uint16_t(500 + flags)}));
        EXPECT_EQ(check.Coils(1, 30 + flags, 1), (std::vector<uint8_t>{1}));
    }
}

TEST_F(TcpMaster, WideValuesKeepAddressOrderOrSwapTheirWords) {
    StartServer();
    Checker check(port);
    // The buffers hold values as this little-endian host stores them. Without the swap the low
    // word goes to the lower address: 0x5678 to register 100 and 0x1234 to 101. Flag 4 reverses
    // the words of each element, two for 32 bits and four for 64.
    const std::vector<uint8_t> value32{0x78, 0x56, 0x34, 0x12};  // 0x12345678 on this host
    const std::vector<uint8_t> value64{8, 7, 6, 5, 4, 3, 2, 1};    // 0x0102030405060708
    struct Case {
        uint8_t flags;
        std::vector<uint16_t> regs32, regs64;
    } cases[] = {
        {0, {0x5678, 0x1234}, {0x0708, 0x0506, 0x0304, 0x0102}},
        {4, {0x1234, 0x5678}, {0x0102, 0x0304, 0x0506, 0x0708}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        auto plc = Connect({.flags = c.flags});
        ASSERT_EQ(plc->Write(Request(1, kHolding, 0x24, 100, 1), value32), 0);
        ASSERT_EQ(plc->Write(Request(1, kHolding, 0x28, 110, 1), value64), 0);
        EXPECT_EQ(check.Registers(1, 100, 2), c.regs32);
        EXPECT_EQ(check.Registers(1, 110, 4), c.regs64);
        // Reading undoes the swap, so the caller's bytes are the same under both flags and only
        // the registers differ.
        std::vector<uint8_t> got;
        ASSERT_EQ(plc->Read(Request(1, kHolding, 0x24, 100, 1), got), 0);
        EXPECT_EQ(got, value32);
        ASSERT_EQ(plc->Read(Request(1, kHolding, 0x28, 110, 1), got), 0);
        EXPECT_EQ(got, value64);
    }
}

TEST_F(TcpMaster, RequestsOverTheModbusLimitsAreSplit) {
    StartServer();
    auto plc = Connect();
    std::vector<uint8_t> got;
    // Goes out as reads of 125, 125 and 50 registers. Register n holds n, so a chunk stored at the
    // wrong place in the buffer shows up at its first word.
    ASSERT_EQ(plc->Read(Request(1, kHolding, 0x22, 1000, 300), got), 0);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(WordAt(got, i), 1000 + i) << i;

    std::vector<uint8_t> words(2 * 250), bits(2500);
    // Word i becomes 0x4000 + i, low byte first, so all 250 words differ and a swapped or repeated
    // chunk is noticed.
    for (std::size_t i = 0; i < 250; ++i) words[2 * i] = uint8_t(i), words[2 * i + 1] = 0x40;
    // Every seventh coil is on. Neither chunk limit, 1968 for writes or 2000 for reads, is a
    // multiple of 7, so a chunk taken from the wrong offset breaks the pattern.
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (i % 7 == 0);
    ASSERT_EQ(plc->Write(Request(1, kHolding, 0x22, 2000, 250), words), 0);
    ASSERT_EQ(plc->Write(Request(1, kCoils, 0x00, 100, 2500), bits), 0);
    ASSERT_EQ(plc->Read(Request(1, kHolding, 0x22, 2000, 250), got), 0);
    EXPECT_EQ(got, words);
    ASSERT_EQ(plc->Read(Request(1, kCoils, 0x00, 100, 2500), got), 0);
    EXPECT_EQ(got, bits);
}

TEST_F(TcpMaster, ExceptionsAndRefusedRequests) {
    StartServer();
    auto plc = Connect();
    std::vector<uint8_t> got;
    // Beyond the server's 4000 registers: exception 2, illegal data address.
    EXPECT_EQ(plc->Read(Request(1, kHolding, 0x22, 3999, 3), got), 0x80 + 2);
    // A Modbus exception comes back as 0x80 plus its code, which keeps it apart from the plug-in's
    // own results such as 2 and 3. Here registers 3998 and 3999 exist, but the request as a whole
    // is refused.
    EXPECT_EQ(plc->Write(Request(1, kHolding, 0x22, 3998, 5), Words({1, 2, 3, 4, 5})), 0x80 + 2);
    EXPECT_NE(Stats().find("unit 1 requests=2 timeouts=0 exceptions=2 last_exception=2"), std::string::npos) << Stats();

    // Refused without a word on the line: read-only areas, reserved units,
    // a read from the broadcast unit, width codes without a Modbus meaning.
    EXPECT_EQ(plc->Write(Request(1, kDiscrete, 0x00, 0, 1), {1}), 3);
    EXPECT_EQ(plc->Write(Request(1, kInputs, 0x22, 0, 1), Words({1})), 3);
    EXPECT_EQ(plc->Read(Request(248, kHolding, 0x22, 0, 1), got), 3);
    EXPECT_EQ(plc->Read(Request(0, kHolding, 0x22, 0, 1), got), 3);
    EXPECT_EQ(plc->Read(Request(1, kHolding, 0x12, 0, 1), got), 3);
    EXPECT_EQ(plc->Read(Request(1, 2, 0x22, 0, 1), got), 3);
    EXPECT_EQ(plc->Read(Request(1, kHolding, 0x22, 65535, 2), got), 3);
    // Still the two requests from above, so none of the refused ones was counted for unit 1. The
    // space after the 2 keeps a count such as 20 from matching.
    EXPECT_NE(Stats().find("unit 1 requests=2 "), std::string::npos) << Stats();
}

TEST_F(TcpMaster, DeadUnitIsHeldOffWhileTheOthersAreServed) {
    StartServer("1,2");
    auto plc = Connect({.responseTimeoutMs = 700});
    std::vector<uint8_t> got;
    // A unit that times out and one that is held off both give 2, so only the elapsed time tells
    // whether a request really went out.
    auto timed = [&](uint8_t unit) {
        const auto t0 = Clock::now();
        const int32_t rc = plc->Read(Request(unit, kHolding, 0x22, 10, 1), got);
        return std::pair{rc, Clock::now() - t0};
    };
    // The first two reads each wait the full 700 ms; the second time-out in a row starts a hold of
    // one second for unit 9.
    EXPECT_EQ(timed(9).first, 2);
    EXPECT_EQ(timed(9).first, 2);
    const auto [rc, took] = timed(9);  // held off: answered at once
    EXPECT_EQ(rc, 2);
    EXPECT_LT(took, 200ms);
    EXPECT_NE(Stats().find("held_off=1"), std::string::npos) << Stats();
    // The hold belongs to unit 9 alone: units 1 and 2 on the same connection must still answer,
    // and quickly.
    for (uint8_t unit : {1, 2}) {
        const auto [ok, t] = timed(unit);
        EXPECT_EQ(ok, 0);
        EXPECT_LT(t, 200ms);
    }
    // After the hold-off period one probe goes out, and fails again.
    std::this_thread::sleep_for(1100ms);
    // The 1100 ms sleep outlasts the first hold of 1000 ms, so this read waits for a reply again;
    // the bound sits just under the 700 ms time-out. Its failure doubles the hold, and the next
    // read returns at once.
    EXPECT_GE(timed(9).second, 690ms);
    EXPECT_LT(timed(9).second, 200ms);
}

TEST_F(TcpMaster, APortWithoutAnAddressSendsNothing) {
    // No server is started. The port number is valid, so the cleared address is the only reason
    // left to refuse, and connects=0 shows that it is found before any connection is tried.
    ComInfo ci = TcpComInfo({.tcpPort = 502});
    std::memset(&ci.baudRate, 0, 4);  // 0.0.0.0 would be this host
    Plugin plc(ci);
    ASSERT_TRUE(plc.ok());
    std::vector<uint8_t> got;
    EXPECT_EQ(plc.Read(Request(1, kHolding, 0x22, 0, 1), got), 2);
    EXPECT_NE(Stats().find("connects=0"), std::string::npos) << Stats();
    EXPECT_NE(Stats().find("no PLC address"), std::string::npos) << Stats();
}

TEST_F(TcpMaster, ALateReplyNeverAnswersTheNextRequest) {
    // The delay applies to register 3333 and is 1500 ms, against the 1000 ms time-out that Connect
    // fills in.
    StartServer("1", "3333:1500");  // answers 500 ms after the time-out
    auto plc = Connect();
    std::vector<uint8_t> got;
    EXPECT_EQ(plc->Read(Request(1, kHolding, 0x22, 3333, 1), got), 2);
    // A late reply taken for this one would deliver 3333 instead of 10. The read of register 11
    // then shows that later replies have not slipped by one either.
    ASSERT_EQ(plc->Read(Request(1, kHolding, 0x22, 10, 1), got), 0);
    EXPECT_EQ(got, Words({10}));
    ASSERT_EQ(plc->Read(Request(1, kHolding, 0x22, 11, 1), got), 0);
    EXPECT_EQ(got, Words({11}));
}

TEST_F(TcpMaster, BroadcastWriteReachesEveryUnitWithoutWaiting) {
    StartServer("1,2");
    auto plc = Connect({.responseTimeoutMs = 1000});
    const auto t0 = Clock::now();
    ASSERT_EQ(plc->Write(Request(0, kHolding, 0x22, 50, 2), Words({777, 778})), 0);
    ASSERT_EQ(plc->Write(Request(0, kCoils, 0x00, 50, 3), {1, 1, 0}), 0);
    // Nobody replies to a broadcast. Waiting for a reply even once would take the 1000 ms time-out
    // and break this bound.
    EXPECT_LT(Clock::now() - t0, 500ms);
    Checker check(port);
    for (int unit : {1, 2}) {
        // A result of 0 for a broadcast says only that it was sent, so the server is polled until
        // the values appear.
        EXPECT_TRUE(Eventually([&] { return check.Registers(unit, 50, 2) == std::vector<uint16_t>{777, 778}; }, 2s));
        EXPECT_EQ(check.Coils(unit, 50, 3), (std::vector<uint8_t>{1, 1, 0}));
    }
}

TEST_F(TcpMaster, LostServerIsReconnectedWithBackoffNotHammered) {
    StartServer();
    auto plc = Connect({.responseTimeoutMs = 1000});
    std::vector<uint8_t> got;
    // One good read first, so that the loop below starts from a working connection that is then
    // lost.
    ASSERT_EQ(plc->Read(Request(1, kHolding, 0x22, 10, 1), got), 0);
    server.Stop();
    // zul keeps asking; while the plug-in backs off each answer comes at once.
    int calls = 0;
    const auto until = Clock::now() + 1500ms;
    auto slowest = Clock::duration{};
    while (Clock::now() < until) {
        const auto t0 = Clock::now();
        EXPECT_EQ(plc->Read(Request(1, kHolding, 0x22, 10, 1), got), 2);
        slowest = std::max(slowest, Clock::now() - t0);
        ++calls;
        std::this_thread::sleep_for(2ms);
    }
    // With a pause of 2 ms between calls, more than 50 in 1500 ms means the plug-in answers
    // without waiting on the network.
    EXPECT_GT(calls, 50);
    EXPECT_LT(slowest, 300ms);  // never the time-out
    const std::string stats = Stats();
    const auto at = stats.find("connects=");
    ASSERT_NE(at, std::string::npos) << stats;
    // "connects=" is nine characters long, so the number starts at at + 9, and stoi stops at the
    // first character after it.
    EXPECT_LE(std::stoi(stats.substr(at + 9)), 5) << stats;

    // The same port again, because the plug-in keeps the address it was given at Init. The ten
    // seconds below leave room for a back-off still running.
    ASSERT_TRUE(server.StartTcp(port)) << server.Log();
    EXPECT_TRUE(Eventually([&] { return plc->Read(Request(1, kHolding, 0x22, 10, 1), got) == 0; }, 10s));
    EXPECT_EQ(got, Words({10}));
}

// The counters file lives in the port folder, which the clients' group may
// write: links planted at its temporary name and at its own name lead nowhere.
TEST_F(TcpMaster, TheCountersFileNeverFollowsAPlantedLink) {
    StartServer();
    // The first target exists and the second does not: following the link at modbus.tmp would
    // change a file's text, and following the one at modbus would create a file.
    const fs::path secret = dir.path() / "secret", chosen = dir.path() / "chosen";
    std::ofstream(secret) << "root only";
    fs::create_symlink(secret, dir.path() / "modbus.tmp");
    fs::create_symlink(chosen, dir.path() / "modbus");
    auto plc = Connect();
    std::vector<uint8_t> got;
    ASSERT_EQ(plc->Read(Request(1, kHolding, 0x22, 10, 1), got), 0);
    EXPECT_EQ(ReadText(secret), "root only");
    // symlink_status looks at the path itself, where a plain exists or is_regular_file would
    // follow a link and report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(chosen)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "modbus")));
    EXPECT_NE(Stats().find("link "), std::string::npos) << Stats();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "modbus.tmp")));
}

// RTU on a pty pair: pymodbus on one end, the plug-in on the other.
TEST(RtuMaster, ReadsWritesAndTimesOutOnASerialLine) {
    TempDir dir;
    PtyPair line(dir.path());
    ASSERT_TRUE(line.Start());
    ModbusServer server(dir.path());
    ASSERT_TRUE(server.StartRtu(line.a.string(), "1,2")) << server.Log();
    // The 7 in the name must match the port number given to RtuComInfo. The plug-in gets end b of
    // the pair, as the server already holds end a.
    setenv("ZUL_MODBUS_DEVICE_7", line.b.c_str(), 1);
    setenv("ZUL_MODBUS_STATS", (dir.path() / "modbus").c_str(), 1);
    Plugin plc(RtuComInfo({.responseTimeoutMs = 1000}, 7));
    // The settings are taken while the Plugin is constructed, so both variables can be removed at
    // once and do not reach a later test.
    unsetenv("ZUL_MODBUS_DEVICE_7");
    unsetenv("ZUL_MODBUS_STATS");
    ASSERT_TRUE(plc.ok());
    std::vector<uint8_t> got;
    ASSERT_EQ(plc.Read(Request(1, kHolding, 0x22, 10, 130), got), 0);  // split in two
    for (std::size_t i = 0; i < 130; ++i) ASSERT_EQ(WordAt(got, i), 10 + i);
    ASSERT_EQ(plc.Write(Request(2, kHolding, 0x24, 40, 1), {0x78, 0x56, 0x34, 0x12}), 0);
    // The 32-bit value is read back as two separate words, which shows its order on the wire: low
    // word at register 40, high word at 41.
    ASSERT_EQ(plc.Read(Request(2, kHolding, 0x22, 40, 2), got), 0);
    EXPECT_EQ(got, Words({0x5678, 0x1234}));
    ASSERT_EQ(plc.Write(Request(1, kCoils, 0x00, 3, 3), {1, 1, 0}), 0);
    // The read starts one coil before the written range and ends one after it, so a write that
    // spilled over would show.
    ASSERT_EQ(plc.Read(Request(1, kCoils, 0x00, 2, 5), got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 1, 0, 0}));
    EXPECT_EQ(plc.Read(Request(1, kInputs, 0x22, 3999, 2), got), 0x80 + 2);
    EXPECT_EQ(plc.Read(Request(9, kHolding, 0x22, 10, 1), got), 2);  // nobody answers unit 9
    ASSERT_EQ(plc.Read(Request(1, kInputs, 0x22, 1, 1), got), 0);      // the line is clean again
    EXPECT_EQ(got, Words({8}));
    // RS-485 mode cannot be set on a pseudo-terminal: the counters say so,
    // and the line is used as it is.
    setenv("ZUL_MODBUS_DEVICE_7", line.b.c_str(), 1);
    setenv("ZUL_MODBUS_STATS", (dir.path() / "modbus485").c_str(), 1);
    {
        // Flag 2 asks for RS-485 mode. The inner scope destroys this second master before the
        // first one uses the line again.
        Plugin rs485(RtuComInfo({.responseTimeoutMs = 1000, .flags = 2}, 7));
        ASSERT_EQ(rs485.Read(Request(1, kInputs, 0x22, 2, 1), got), 0);
        EXPECT_EQ(got, Words({15}));
        EXPECT_TRUE(Eventually(
            [&] { return ReadText(dir.path() / "modbus485").find("RS-485 mode: ") != std::string::npos; }, 2s))
            << ReadText(dir.path() / "modbus485");
    }
    unsetenv("ZUL_MODBUS_DEVICE_7");
    unsetenv("ZUL_MODBUS_STATS");
    // A broadcast on the line reaches both units.
    ASSERT_EQ(plc.Write(Request(0, kHolding, 0x22, 60, 1), Words({4242})), 0);
    for (uint8_t unit : {1, 2}) {
        EXPECT_TRUE(Eventually(
            [&] { return plc.Read(Request(unit, kHolding, 0x22, 60, 1), got) == 0 && got == Words({4242}); }, 3s));
    }
}

// A serial device that cannot be opened is named in the counters (and so in
// zulctl status): the read fails and says which device.
TEST(RtuMaster, AMissingSerialDeviceIsNamed) {
    TempDir dir;
    // Nothing creates this path, and the directory is new, so opening it has to fail.
    const std::string device = (dir.path() / "ttyNONE").string();
    setenv("ZUL_MODBUS_DEVICE_7", device.c_str(), 1);
    setenv("ZUL_MODBUS_STATS", (dir.path() / "modbus").c_str(), 1);
    Plugin plc(RtuComInfo({.responseTimeoutMs = 100}, 7));
    unsetenv("ZUL_MODBUS_DEVICE_7");
    unsetenv("ZUL_MODBUS_STATS");
    // Init succeeds although the device is missing; the failure appears only at the first read.
    ASSERT_TRUE(plc.ok());
    std::vector<uint8_t> got;
    EXPECT_NE(plc.Read(Request(1, kHolding, 0x22, 0, 1), got), 0);
    EXPECT_TRUE(Eventually(
        [&] { return ReadText(dir.path() / "modbus").find("cannot open " + device + ": ") != std::string::npos; }, 2s))
        << ReadText(dir.path() / "modbus");
}

}  // namespace
