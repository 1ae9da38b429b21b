// End to end: a real zul with the Modbus plug-in as its port driver. As a
// master it polls a pymodbus server; in slave mode mbpoll (and a libmodbus
// master of the test's own) reads and writes the panel's LW and LB.
#include "testing/peers.h"
#include "testing/plugin.h"
#include "zulclient.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <thread>

namespace {

using namespace mbtest;
using zulctl::Client;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kCoils = 0, kDiscrete = 1, kInputs = 3, kHolding = 4;

std::string Register(uint8_t unit, uint16_t regid, const char* widthCode, uint32_t addr, uint16_t width) {
    return "\n[[register]]\nportNo = 1\nplcno = " + std::to_string(unit) + "\nregid = " + std::to_string(regid) +
           "\nwidthCode = " + widthCode + "\naddr = " + std::to_string(addr) + "\nwidth = " + std::to_string(width) +
           "\n";
}

RegRequest ZulRequest(uint8_t unit, uint16_t regid, uint8_t widthCode, uint32_t addr, uint16_t width, uint8_t pri = 0) {
    RegRequest r = Request(unit, regid, widthCode, addr, width);
    r.portNo = 1;
    r.reqFlags = uint32_t(pri) << ZUL_REQ_PRI_SHIFT;
    return r;
}

// A libmodbus master of the test's own (TCP or RTU).
class Master {
public:
    explicit Master(modbus_t* ctx) : ctx_(ctx) {
        modbus_set_response_timeout(ctx_, 2, 0);  // generous: the machine may be busy
        ok_ = modbus_connect(ctx_) == 0;
    }
    ~Master() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    bool ok() const { return ok_; }
    modbus_t* get() { return ctx_; }
    std::vector<uint16_t> Registers(int unit, int addr, int n) {
        std::vector<uint16_t> v(static_cast<std::size_t>(n));
        modbus_set_slave(ctx_, unit);
        if (modbus_read_registers(ctx_, addr, n, v.data()) != n) v.clear();
        return v;
    }
    std::vector<uint8_t> Coils(int unit, int addr, int n) {
        std::vector<uint8_t> v(static_cast<std::size_t>(n));
        modbus_set_slave(ctx_, unit);
        if (modbus_read_bits(ctx_, addr, n, v.data()) != n) v.clear();
        return v;
    }
    // The exception code of the answer to a raw request PDU, 0 for a normal
    // answer, -1 for none.
    int RawException(int unit, std::vector<uint8_t> pdu) {
        pdu.insert(pdu.begin(), uint8_t(unit));
        modbus_set_slave(ctx_, unit);  // an RTU answer from another unit is dropped
        if (modbus_send_raw_request(ctx_, pdu.data(), int(pdu.size())) < 0) return -1;
        uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
        const int n = modbus_receive_confirmation(ctx_, rsp);
        const int h = modbus_get_header_length(ctx_);
        if (n < h + 1) return -1;
        return (rsp[h] & 0x80) ? rsp[h + 1] : 0;
    }

private:
    modbus_t* ctx_;
    bool ok_ = false;
};

// ---- master mode --------------------------------------------------------------------

class ZulMaster : public ::testing::Test {
protected:
    void SetUp() override {
        port = FreeTcpPort();
        ASSERT_TRUE(server.StartTcp(port, "1,2")) << server.Log();
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- zul (end)\n%s\n", zul.LogTail().c_str());
    }
    std::string Description(const std::string& registers, const char* address = "127.0.0.1") {
        return "sysByteOder = 0\n[[port]]\nlinkType = \"tcp\"\nportNo = 1\nplcAddress = \"" + std::string(address) +
               "\"\nmaxWordPack = 300\nmaxBitPack = 3000\ncomIntervals = 2\n"
               "[port.driver]\nname = \"modbus\"\ntcpPort = " +
               std::to_string(port) + "\nresponseTimeoutMs = 1000\n" + registers;
    }
    void Start(const std::string& registers, const char* address = "127.0.0.1") {
        std::string error;
        ASSERT_TRUE(zul.Start(Description(registers, address), 1, true, false, error)) << error;
        client = std::make_unique<Client>(zul.dataDir().string() + "/");
    }
    std::optional<std::vector<uint8_t>> Value(const RegRequest& r) {
        const uint32_t at = client->FindNodeOffset(r);
        auto node = at ? client->ReadNode(at) : std::nullopt;
        if (!node || node->nodeStatus != 1) return std::nullopt;
        return client->ReadValue(*node);
    }
    std::string Status() {
        std::string out;
        RunTool({std::string(ZUL_BIN_DIR) + "/zulctl", "-d", zul.dataDir().string(), "status"}, out);
        return out;
    }

    TempDir dir;
    ModbusServer server{dir.path()};
    int port = 0;
    ZulRun zul;
    std::unique_ptr<Client> client;
    std::string err;
};

TEST_F(ZulMaster, EveryAreaReachesTheDataFileAndWritesReachTheServer) {
    Start(Register(1, kHolding, "0x22", 10, 130) + Register(1, kInputs, "0x22", 10, 2) +
          Register(1, kDiscrete, "0x00", 0, 6) + Register(1, kCoils, "0x00", 0, 4) +
          Register(2, kHolding, "0x24", 200, 1));
    std::optional<std::vector<uint8_t>> v;
    ASSERT_TRUE(Eventually([&] { return bool(v = Value(ZulRequest(1, kHolding, 0x22, 10, 130))); }));
    for (std::size_t i = 0; i < 130; ++i) ASSERT_EQ(WordAt(*v, i), 10 + i);  // two Modbus requests
    ASSERT_TRUE(Eventually([&] { return bool(v = Value(ZulRequest(1, kInputs, 0x22, 10, 2))); }));
    EXPECT_EQ(*v, Words({71, 78}));
    ASSERT_TRUE(Eventually([&] { return bool(v = Value(ZulRequest(1, kDiscrete, 0x00, 0, 6))); }));
    EXPECT_EQ(*v, (std::vector<uint8_t>{1, 0, 0, 1, 0, 0}));
    ASSERT_TRUE(Eventually([&] { return bool(v = Value(ZulRequest(2, kHolding, 0x24, 200, 1))); }));
    EXPECT_EQ(*v, Words({200, 201}));  // registers in address order, each a host-order word

    auto w = client->Write(ZulRequest(1, kHolding, 0x22, 300, 2), 21, Words({0x1234, 0xFFFE}), 10s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);
    w = client->Write(ZulRequest(1, kCoils, 0x00, 7, 3), 22, {1, 0, 1}, 10s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);
    w = client->Write(ZulRequest(2, kHolding, 0x24, 400, 1), 23, {0x78, 0x56, 0x34, 0x12}, 10s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);
    // A broadcast write: every unit takes it, nobody answers, zul is told "done".
    w = client->Write(ZulRequest(0, kHolding, 0x22, 500, 1), 24, Words({4321}), 10s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);

    Master check(modbus_new_tcp("127.0.0.1", port));
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check.Registers(1, 300, 2), (std::vector<uint16_t>{0x1234, 0xFFFE}));
    EXPECT_EQ(check.Coils(1, 7, 3), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(check.Registers(2, 400, 2), (std::vector<uint16_t>{0x5678, 0x1234}));
    for (int unit : {1, 2}) EXPECT_EQ(check.Registers(unit, 500, 1), (std::vector<uint16_t>{4321}));

    // An exception reaches the reply file as 0x80 + its code, and zulctl says what it means.
    auto r = client->Read(ZulRequest(1, kHolding, 0x22, 3999, 3), 25, 10s, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->entry.result, 0x80 + 2);
    std::string out;
    RunTool({std::string(ZUL_BIN_DIR) + "/zulctl", "-d", zul.dataDir().string(), "-n", "26", "read", "1:4:word:3999:3"},
            out);
    EXPECT_NE(out.find("result 130 (Modbus exception 2: illegal data address)"), std::string::npos) << out;
}

TEST_F(ZulMaster, CountersGoThroughZulAndNeverFollowAPlantedLink) {
    Start(Register(1, kHolding, "0x22", 10, 2));
    const fs::path counters = zul.dataDir() / "modbus";
    ASSERT_TRUE(Eventually([&] { return fs::is_regular_file(fs::symlink_status(counters)); }));
    // Someone with access to the shared port folder plants links at the
    // counters file and its temporary name; the next rewrite replaces them.
    TempDir outside;
    const fs::path victim = outside.path() / "victim";
    std::ofstream(victim) << "precious\n";
    // Each link is made aside and renamed over the name: zul rewrites the
    // file meanwhile, so a remove then create could find the name taken again.
    const auto plant = [&](const fs::path& at) {
        fs::path aside = at;
        aside += ".planted";
        fs::create_symlink(victim, aside);
        fs::rename(aside, at);
    };
    plant(counters);
    plant(zul.dataDir() / "modbus.tmp");
    // Requests are counted; the file is rewritten at most every 0.5 s.
    EXPECT_TRUE(Eventually([&] {
        std::string err;
        const auto r = client->Read(ZulRequest(1, kHolding, 0x22, 10, 2), 26, 10s, err);
        return r && r->entry.result == 1 && fs::is_regular_file(fs::symlink_status(counters));
    })) << zul.LogTail();
    EXPECT_EQ(ReadText(victim), "precious\n");
    EXPECT_EQ(ReadText(counters).rfind("link up ", 0), 0u) << ReadText(counters);
    // zul published the driver's name for its clients.
    EXPECT_EQ(ReadText(zul.dataDir() / "driver"), "modbus\n");
}

TEST_F(ZulMaster, DeadUnitIsHeldOffAndTheLiveOneKeepsFlowing) {
    Start(Register(1, kHolding, "0x22", 10, 1) + Register(9, kHolding, "0x22", 10, 1));
    const RegRequest live = ZulRequest(1, kHolding, 0x22, 10, 1, 1), dead = ZulRequest(9, kHolding, 0x22, 10, 1, 1);
    ASSERT_TRUE(client->LogOn(dead, 31, client->FindNodeOffset(dead), err)) << err;
    ASSERT_TRUE(client->LogOn(live, 32, client->FindNodeOffset(live), err)) << err;
    ASSERT_TRUE(Eventually([&] { return Status().find("unit 9 requests=") != std::string::npos &&
                                        Status().find("held_off=1") != std::string::npos; }))
        << Status();
    // The live unit is still read: its value follows the server.
    Master check(modbus_new_tcp("127.0.0.1", port));
    uint16_t value = 5555;
    modbus_set_slave(check.get(), 1);
    ASSERT_EQ(modbus_write_register(check.get(), 10, value), 1);
    EXPECT_TRUE(Eventually([&] { auto v = Value(live); return v && *v == Words({value}); }, 5s));
}

TEST_F(ZulMaster, StoppedServerRaisesTheTimeoutFlagAndARestartClearsIt) {
    Start(Register(1, kHolding, "0x22", 10, 1));
    const RegRequest reg = ZulRequest(1, kHolding, 0x22, 10, 1, 1);
    ASSERT_TRUE(client->LogOn(reg, 41, client->FindNodeOffset(reg), err)) << err;
    ASSERT_TRUE(Eventually([&] { return bool(Value(reg)); }));
    const fs::path flag = zul.dataDir() / "timeout";
    server.Stop();
    ASSERT_TRUE(Eventually([&] { return fs::exists(flag); }));
    std::this_thread::sleep_for(1s);
    const std::string status = Status();
    const auto at = status.find("connects=");
    ASSERT_NE(at, std::string::npos) << status;
    EXPECT_LE(std::stoi(status.substr(at + 9)), 6) << "no reconnect storm:\n" << status;

    ASSERT_TRUE(server.StartTcp(port, "1,2")) << server.Log();
    ASSERT_TRUE(Eventually([&] { return !fs::exists(flag); }, 15s));
    Master check(modbus_new_tcp("127.0.0.1", port));
    modbus_set_slave(check.get(), 1);
    ASSERT_EQ(modbus_write_register(check.get(), 10, 777), 1);
    EXPECT_TRUE(Eventually([&] { auto v = Value(reg); return v && *v == Words({777}); }, 5s));
    EXPECT_NE(Status().find("link up"), std::string::npos);
}

TEST_F(ZulMaster, ReloadGivesTheDriverANewAddressFirstOctetFirst) {
    // 127.0.0.2 is loopback too, but the server listens on 127.0.0.1 only.
    Start(Register(1, kHolding, "0x22", 10, 1), "127.0.0.2");
    const RegRequest reg = ZulRequest(1, kHolding, 0x22, 10, 1, 1);
    ASSERT_TRUE(client->LogOn(reg, 51, client->FindNodeOffset(reg), err)) << err;
    ASSERT_TRUE(Eventually([&] { return fs::exists(zul.dataDir() / "timeout"); }));
    std::string out;
    ASSERT_EQ(RunTool({std::string(ZUL_BIN_DIR) + "/zulctl", "-d", zul.dataDir().string(), "reload", "127.0.0.1"}, out),
              0)
        << out;
    EXPECT_TRUE(Eventually([&] { auto v = Value(reg); return v && *v == Words({10}); }, 10s));
    EXPECT_TRUE(Eventually([&] { return !fs::exists(zul.dataDir() / "timeout"); }, 10s));
}

// ---- slave mode ------------------------------------------------------------------------

std::string Mbpoll(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/mbpoll", "-1", "-0", "-o", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunTool(argv, out);
    return out;
}

std::vector<uint8_t> FileBytes(const fs::path& p, std::size_t at, std::size_t n) {
    const std::string all = ReadText(p);
    if (all.size() < at + n) return {};
    return std::vector<uint8_t>(all.begin() + long(at), all.begin() + long(at + n));
}

class ZulSlave : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- zul (end)\n%s\n", zul.LogTail().c_str());
    }
    void Start(bool tcp, const std::string& extra, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        const std::string desc = "sysByteOder = 0\n[[port]]\nlinkType = \"" + std::string(tcp ? "tcp" : "com") +
                                 "\"\nportNo = 1\nmasterSlaveMode = 1\nslaveNo = 1\ncomIntervals = 1\n" + extra;
        std::string error;
        ASSERT_TRUE(zul.Start(desc, 1, tcp, true, error, env)) << error;
    }
    // Reads, writes and exceptions through mbpoll with `link` (mode and line options).
    void ExerciseWithMbpoll(const std::vector<std::string>& link) {
        auto target = link.back();
        auto call = [&](std::vector<std::string> opts, std::vector<std::string> values = {}) {
            std::vector<std::string> all(link.begin(), link.end() - 1);
            all.insert(all.end(), opts.begin(), opts.end());
            all.push_back(target);
            all.insert(all.end(), values.begin(), values.end());
            return Mbpoll(all);
        };
        // Holding registers (FC16) land in LW, and come back through FC3 and FC4.
        std::string out = call({"-a", "1", "-t", "4", "-r", "100"}, {"1234", "5678"});
        ASSERT_NE(out.find("Written 2 references"), std::string::npos) << out;
        EXPECT_EQ(FileBytes(zul.volatileDir() / "lw.dat", 2 * (offset + 100), 4),
                  (std::vector<uint8_t>{0xD2, 0x04, 0x2E, 0x16}));
        out = call({"-a", "1", "-t", "4", "-r", "100", "-c", "2"});
        EXPECT_NE(out.find("[100]: \t1234"), std::string::npos) << out;
        EXPECT_NE(out.find("[101]: \t5678"), std::string::npos) << out;
        out = call({"-a", "1", "-t", "3", "-r", "101"});
        EXPECT_NE(out.find("[101]: \t5678"), std::string::npos) << out;
        // One register (FC6), one coil (FC5), several coils (FC15) into LB, read by FC1 and FC2.
        out = call({"-a", "1", "-t", "4", "-r", "102"}, {"99"});
        ASSERT_NE(out.find("Written 1 references"), std::string::npos) << out;
        EXPECT_EQ(FileBytes(zul.volatileDir() / "lw.dat", 2 * (offset + 102), 2), (std::vector<uint8_t>{99, 0}));
        out = call({"-a", "1", "-t", "0", "-r", "5"}, {"1", "0", "1"});
        ASSERT_NE(out.find("Written 3 references"), std::string::npos) << out;
        out = call({"-a", "1", "-t", "0", "-r", "9"}, {"1"});
        ASSERT_NE(out.find("Written 1 references"), std::string::npos) << out;
        EXPECT_EQ(FileBytes(zul.volatileDir() / "lb.dat", offset + 5, 5), (std::vector<uint8_t>{1, 0, 1, 0, 1}));
        out = call({"-a", "1", "-t", "1", "-r", "5", "-c", "5"});
        EXPECT_NE(out.find("[5]: \t1"), std::string::npos) << out;
        EXPECT_NE(out.find("[6]: \t0"), std::string::npos) << out;
        EXPECT_NE(out.find("[9]: \t1"), std::string::npos) << out;
        // Beyond the Modbus address space: exception 2.
        out = call({"-a", "1", "-t", "4", "-r", "65535", "-c", "2"});
        EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
        // Another unit gets no answer.
        out = call({"-a", "7", "-t", "4", "-r", "100"});
        EXPECT_EQ(out.find("[100]"), std::string::npos) << out;
    }
    // Exceptions 1 and 3, which mbpoll cannot ask for, from a raw libmodbus master.
    static void RawExceptions(Master& m) {
        EXPECT_EQ(m.RawException(1, {0x08, 0, 0, 0x12, 0x34}), 1);        // diagnostics: not served
        EXPECT_EQ(m.RawException(1, {0x03, 0, 0, 0, 126}), 3);             // 126 registers: too many
        EXPECT_EQ(m.RawException(1, {0x01, 0, 0, 0x07, 0xD1}), 3);        // 2001 coils
        EXPECT_EQ(m.RawException(1, {0x03, 0, 100, 0, 1}), 0);
    }

    ZulRun zul;
    uint32_t offset = 0;  // slaveAddressOffset: Modbus address 0 is LB/LW `offset`
};

TEST_F(ZulSlave, TcpMasterReadsAndWritesThePanelRegisters) {
    const int port = FreeTcpPort();
    Start(true, "plcAddress = \"127.0.0.1\"\n[port.driver]\nname = \"modbus\"\ntcpPort = " + std::to_string(port) + "\n");
    ASSERT_TRUE(Eventually([&] { Master m(modbus_new_tcp("127.0.0.1", port)); return m.ok(); }));
    ExerciseWithMbpoll({"-m", "tcp", "-p", std::to_string(port), "127.0.0.1"});
    Master m(modbus_new_tcp("127.0.0.1", port));
    ASSERT_TRUE(m.ok());
    RawExceptions(m);
    // The unit number follows zul's slaveNo file at once.
    const uint8_t unit7[2] = {7, 0};
    std::ofstream(zul.dataDir() / "slaveno.tmp", std::ios::binary).write(reinterpret_cast<const char*>(unit7), 2);
    fs::rename(zul.dataDir() / "slaveno.tmp", zul.dataDir() / "slaveno");  // zul reads it whole or not at all
    ASSERT_TRUE(Eventually([&] { return !fs::exists(zul.dataDir() / "slaveno"); }));
    EXPECT_EQ(m.Registers(7, 100, 2), (std::vector<uint16_t>{1234, 5678}));
}

// zul keeps the panel's LW file open; what others do to it still reaches the
// master: a client's write in place at once, a file renamed over or removed
// within moments, and the master's writes then land in the file at the name.
TEST_F(ZulSlave, ChangesToTheRegisterFileFromOutsideReachTheMaster) {
    const int port = FreeTcpPort();
    Start(true, "plcAddress = \"127.0.0.1\"\n[port.driver]\nname = \"modbus\"\ntcpPort = " + std::to_string(port) + "\n");
    ASSERT_TRUE(Eventually([&] { Master m(modbus_new_tcp("127.0.0.1", port)); return m.ok(); }));
    Master m(modbus_new_tcp("127.0.0.1", port));
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.Registers(1, 10, 1).size(), 1u);  // zul has made its file and keeps it
    const fs::path lw = zul.volatileDir() / "lw.dat";
    auto fileWith = [](uint16_t word) {
        std::string bytes(131070, '\0');
        bytes[20] = char(word & 0xFF);
        bytes[21] = char(word >> 8);
        return bytes;
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        uint16_t seen;
        bool atOnce;
    };
    const Case cases[] = {
        {"a client's write in place",
         [&] {
             const int fd = ::open(lw.c_str(), O_RDWR);
             ASSERT_GE(fd, 0);
             struct flock lock{};
             lock.l_type = F_WRLCK;
             lock.l_whence = SEEK_SET;
             ASSERT_EQ(::fcntl(fd, F_SETLKW, &lock), 0);
             const uint8_t word[2] = {0x34, 0x12};
             EXPECT_EQ(::pwrite(fd, word, 2, 20), 2);
             ::close(fd);
         },
         0x1234, true},
        {"renamed over",
         [&] {
             std::ofstream(lw.string() + ".tmp", std::ios::binary) << fileWith(0x2345);
             fs::rename(lw.string() + ".tmp", lw);
         },
         0x2345, false},
        {"removed", [&] { fs::remove(lw); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        if (c.atOnce)
            EXPECT_EQ(m.Registers(1, 10, 1), std::vector<uint16_t>{c.seen});
        else
            EXPECT_TRUE(Eventually([&] { return m.Registers(1, 10, 1) == std::vector<uint16_t>{c.seen}; }, 5s));
        ASSERT_EQ(modbus_write_register(m.get(), 11, 0x4142), 1);
        EXPECT_EQ(FileBytes(lw, 20, 4), (std::vector<uint8_t>{uint8_t(c.seen & 0xFF), uint8_t(c.seen >> 8), 0x42, 0x41}));
    }
}

TEST_F(ZulSlave, RtuMasterOnASerialLineAndRequestsForOthersDoNotDelayOurs) {
    TempDir dir;
    PtyPair line(dir.path());
    ASSERT_TRUE(line.Start());
    offset = 1000;
    // The line's device comes by name from the project ([port.driver] device).
    Start(false, "baudRate = 38400\ndataBits = 8\nstopBits = 1\n[port.driver]\nname = \"modbus\"\n"
                 "slaveAddressOffset = 1000\ndevice = \"" + line.b.string() + "\"\n");
    ExerciseWithMbpoll({"-m", "rtu", "-b", "38400", "-P", "none", line.a.string()});

    Master m(modbus_new_rtu(line.a.c_str(), 38400, 'N', 8, 1));
    ASSERT_TRUE(m.ok());
    RawExceptions(m);
    // A request for unit 5, nobody answers; ours follows 20 ms later and is
    // answered well within its time-out.
    for (int i = 0; i < 3; ++i) {
        uint8_t other[] = {5, 0x03, 0, 100, 0, 2};
        ASSERT_GT(modbus_send_raw_request(m.get(), other, sizeof other), 0);
        std::this_thread::sleep_for(20ms);
        modbus_set_response_timeout(m.get(), 1, 0);
        const auto t0 = Clock::now();
        EXPECT_EQ(m.Registers(1, 100, 2), (std::vector<uint16_t>{1234, 5678}));
        EXPECT_LT(Clock::now() - t0, 900ms);  // not swallowed, no wait for unit 5's answer
    }
    // A broadcast write is carried out and not answered.
    uint8_t broadcast[] = {0, 0x06, 0, 110, 0x01, 0x02};
    ASSERT_GT(modbus_send_raw_request(m.get(), broadcast, sizeof broadcast), 0);
    EXPECT_TRUE(Eventually(
        [&] {
            return FileBytes(zul.volatileDir() / "lw.dat", 2 * (offset + 110), 2) == std::vector<uint8_t>{2, 1};
        },
        2s));
    uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
    modbus_set_response_timeout(m.get(), 0, 100000);
    EXPECT_EQ(modbus_receive_confirmation(m.get(), rsp), -1);
}

}  // namespace
