// End to end: a real zul with the S7 plug-in as its port driver, polling
// snap7's server; values checked through zul's files (client library and
// zulctl) and through the independent JS client.
#include "testing/peers.h"
#include "zulclient.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace s7test;
using zulctl::Client;

// These codes serve as regid in requests and, for all but DB, also as the seed handed to Expected;
// a DB takes its own number as seed.
constexpr uint16_t kI = 0x81, kQ = 0x82, kM = 0x83, kDB = 0x84, kC = 0x1C, kT = 0x1D;

// Builds one register table for the description. The width code is passed as text so that its hex
// form lands there unchanged, and the leading newline lets several results be joined.
std::string Register(uint16_t area, uint16_t db, const char* widthCode, uint32_t addr, uint16_t width) {
    return "\n[[register]]\nportNo = 1\nregid = " + std::to_string(area) + "\nareaNo = " + std::to_string(db) +
           "\nwidthCode = " + widthCode + "\naddr = " + std::to_string(addr) + "\nwidth = " + std::to_string(width) +
           "\n";
}

// The request that addresses the same register as Register() does, with `pri` shifted to its place
// in reqFlags; the assignment replaces whatever flags S7Request set.
RegRequest ZulRequest(uint16_t area, uint16_t db, uint8_t widthCode, uint32_t addr, uint16_t width, uint8_t pri = 0) {
    RegRequest r = S7Request(area, db, widthCode, addr, width);
    r.reqFlags = uint32_t(pri) << ZUL_REQ_PRI_SHIFT;
    return r;
}

// Runs a zul against a snap7 server of its own for each test. SetUp starts only the server; the
// test calls Start with its registers, and `client` stays null until then.
class ZulS7 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (Snap7Host(why).empty()) GTEST_SKIP() << why;
        // Kept in a member because the description names this port and a restarted server must
        // come back on it.
        port = FreeTcpPort();
        ASSERT_TRUE(server.Start(port)) << server.Log();
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- zul (end)\n%s\n", zul.LogTail().c_str());
    }
    // `registers` goes last since each opens a table of its own after [port.driver]. Returns void
    // because ASSERT_TRUE needs that; pduSize must be set before the call.
    void Start(const std::string& registers) {
        // byteOrder 0x0220: the words of S7's double words and reals, high word first.
        const std::string desc = "sysByteOder = 0\n[[port]]\nlinkType = \"tcp\"\nportNo = 1\nbyteOrder = 0x0220\n"
                                 "plcAddress = \"127.0.0.1\"\nmaxWordPack = 1000\nmaxBitPack = 3000\ncomIntervals = 2\n"
                                 "[port.driver]\nname = \"s7\"\ntcpPort = " +
                                 std::to_string(port) + "\nresponseTimeoutMs = 500\nslot = 1\npduSize = " +
                                 std::to_string(pduSize) + "\n" + registers;
        std::string error;
        ASSERT_TRUE(zul.Start(desc, 1, true, false, error)) << error;
        client = std::make_unique<Client>(zul.dataDir().string() + "/");
    }
    // The register's polled value, or nothing while its node is missing (offset 0) or its status
    // is not 1, so callers poll this through Eventually.
    std::optional<std::vector<uint8_t>> Value(const RegRequest& r) {
        const uint32_t at = client->FindNodeOffset(r);
        auto node = at ? client->ReadNode(at) : std::nullopt;
        if (!node || node->nodeStatus != 1) return std::nullopt;
        return client->ReadValue(*node);
    }
    // Hands back just the printed text; callers judge success by what it contains.
    std::string Zulctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{std::string(ZUL_BIN_DIR) + "/zulctl", "-d", zul.dataDir().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        RunTool(argv, out);
        return out;
    }

    // The order of these members matters: server takes its log folder from dir, and destruction
    // runs backwards, so client and zul go before the server and the folder goes last.
    TempDir dir;
    Snap7Server server{dir.path()};
    int port = 0;
    int pduSize = 480;
    ZulRun zul{"libzuls7.so"};
    std::unique_ptr<Client> client;
    std::string err;
};

TEST_F(ZulS7, EveryAreaReachesTheDataFileAndWritesReachTheServer) {
    // `value` holds the bytes in PLC order; `widthCode` repeats the request's code as text for the
    // description.
    struct Case {
        RegRequest req;
        const char* widthCode;
        std::vector<uint8_t> value;
    };
    std::vector<uint8_t> bits;
    const auto m = Expected(0x83, 2, 2);
    // Bits 5 to 11 counted from M2 are M2.5 to M3.3, the seven bits requested at 2 * 8 + 5. The
    // pattern gives 0xB5 and 0xBC there, hence 1,0,1,0,0,1,1.
    for (uint32_t b = 5; b < 12; ++b) bits.push_back((m[b / 8] >> (b % 8)) & 1);
    const Case cases[] = {
        {ZulRequest(kDB, 1, 0x12, 0, 300), "0x12", Expected(1, 0, 600)},  // over one PDU: split
        {ZulRequest(kDB, 10, 0x14, 8, 2), "0x14", Expected(10, 8, 8)},
        {ZulRequest(kDB, 2, 0x18, 0, 1), "0x18", Expected(2, 0, 8)},
        {ZulRequest(kM, 0, 0x00, 2 * 8 + 5, 7), "0x00", bits},
        {ZulRequest(kI, 0, 0x11, 4, 4), "0x11", Expected(0x81, 4, 4)},
        {ZulRequest(kQ, 0, 0x12, 0, 2), "0x12", Expected(0x82, 0, 4)},
        {ZulRequest(kC, 0, 0x22, 0, 2), "0x22", Expected(0x1C, 0, 4)},  // from 0: see plugin_test.cpp
        {ZulRequest(kT, 0, 0x22, 0, 1), "0x22", Expected(0x1D, 0, 2)},
    };
    std::string regs;
    for (const Case& c : cases) regs += Register(c.req.regid, c.req.areaNo, c.widthCode, c.req.addr, c.req.width);
    Start(regs);
    for (const Case& c : cases) {
        std::optional<std::vector<uint8_t>> v;
        // The lambda leaves the polled value in v, so the comparison below uses the very value
        // that ended the wait.
        ASSERT_TRUE(Eventually([&] { return bool(v = Value(c.req)); })) << "regid " << c.req.regid;
        EXPECT_EQ(*v, AsZulSees(c.value, c.req.widthCode)) << "regid " << c.req.regid << " addr " << c.req.addr;
    }

    // Values are given as zul holds them, so each word's bytes arrive swapped: 0x12 0x34 is read
    // back below as 0x34 0x12. Byte 1500 lies beyond the 600 polled bytes of DB1.
    auto w = client->Write(ZulRequest(kDB, 1, 0x12, 1500, 2), 21, {0x12, 0x34, 0xAB, 0xCD}, 10s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);
    w = client->Write(ZulRequest(kQ, 0, 0x00, 8 * 9, 3), 22, {1, 1, 0}, 10s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);
    EXPECT_EQ(JsonBytes(JsClient(port, {"read", "DB1,BYTE1500.4"})), (std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}));
    const auto q9 = JsonBytes(JsClient(port, {"read", "QB9.2"}));
    ASSERT_EQ(q9.size(), 2u);
    // Bits Q9.0 to Q9.2 were written as 1, 1, 0, which makes 0x03. The mask drops the other five
    // bits, which still hold the area's pattern.
    EXPECT_EQ(q9[0] & 0x07, 0x03);

    // A read-change-write computes with host values: the port's byteOrder
    // orders the words of a double word, the plug-in the bytes of each word.
    const auto before = Expected(10, 100, 4);
    // S7 stores the high byte first: 0x3E 0x45 0x4C 0x53 is 0x3E454C53. Adding 70000 (0x11170)
    // gives 0x3E465DC3; the change reaches both words, so a wrong word order would show.
    const uint32_t value = uint32_t(before[0]) << 24 | before[1] << 16 | before[2] << 8 | before[3];
    std::string out = Zulctl({"-f", "unsigned", "rmw", "DB10.DBD100", "add", "70000", "0", "4294967295"});
    ASSERT_NE(out.find("result 1"), std::string::npos) << out;
    const uint32_t after = value + 70000;
    EXPECT_EQ(JsonBytes(JsClient(port, {"read", "DB10,BYTE100.4"})),
              (std::vector<uint8_t>{uint8_t(after >> 24), uint8_t(after >> 16), uint8_t(after >> 8), uint8_t(after)}));

    // A refused item reaches the reply file as 0x80 + its return code.
    auto r = client->Read(ZulRequest(kDB, 99, 0x12, 0, 1), 25, 10s, err);
    // A refused read still yields a reply, so r is set and the refusal is in entry.result: 0x80 +
    // 0x0A for the missing DB.
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->entry.result, 0x8A);
    // DB2 has 64 bytes, and two words from 62 would need bytes 62 to 65.
    r = client->Read(ZulRequest(kDB, 2, 0x12, 62, 2), 26, 10s, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->entry.result, 0x85);
    // zulctl explains it by the plug-in's description and shows its counters.
    out = Zulctl({"-n", "27", "read", "DB99.DBW0"});
    EXPECT_NE(out.find("result 138 (S7 item refused: object does not exist (no such DB))"), std::string::npos) << out;
    out = Zulctl({"status"});
    EXPECT_NE(out.find("driver counters   (s7)"), std::string::npos) << out;
    // One connect shows that the refused items above did not cost the connection.
    EXPECT_NE(out.find("link up connects=1 failures=0 pdu=480"), std::string::npos) << out;
    // Code 10 is 0x0A from the DB99 read, the latest refusal; the blanks around it keep longer
    // numbers from matching.
    EXPECT_NE(out.find(" last_item_code=10 "), std::string::npos) << out;  // zul sends a failed one-shot three times
}

// Waits for a good value first, so that the flag seen later comes from the stop and not from a
// slow start.
TEST_F(ZulS7, StoppedServerRaisesTheTimeoutFlagAndARestartClearsIt) {
    Start(Register(kDB, 10, "0x12", 0, 1));
    const RegRequest reg = ZulRequest(kDB, 10, 0x12, 0, 1, 1);
    ASSERT_TRUE(client->LogOn(reg, 41, client->FindNodeOffset(reg), err)) << err;
    ASSERT_TRUE(Eventually([&] { return bool(Value(reg)); }));
    const fs::path flag = zul.dataDir() / "timeout";
    server.Stop();
    ASSERT_TRUE(Eventually([&] { return fs::exists(flag); }));
    ASSERT_TRUE(server.Start(port)) << server.Log();
    ASSERT_TRUE(Eventually([&] { return !fs::exists(flag); }, 15s));
    // The new bytes differ from the pattern's 0x82 0x89, so a value left over from before the stop
    // cannot pass; zul sees the word swapped, as 9, 7.
    const std::string out = JsClient(port, {"write", "DB10,BYTE0.2", "[7,9]"});
    ASSERT_NE(out.find("\"written\":true"), std::string::npos) << out;
    EXPECT_TRUE(Eventually([&] { auto v = Value(reg); return v && *v == std::vector<uint8_t>{9, 7}; }, 5s));
}

// Needs no snap7, hence no fixture. The fake is declared before zul and so outlives it.
TEST(ZulS7Settings, NamedSettingsReachThePlugInThroughZul) {
    // A fake CPU of ours records the TSAP and PDU size each connection asks for.
    FakePlc fake(FakeMode::good);
    ZulRun zul{"libzuls7.so"};
    const std::string desc = "[[port]]\nlinkType = \"tcp\"\nportNo = 1\nplcAddress = \"127.0.0.1\"\n"
                             "maxWordPack = 1000\nmaxBitPack = 100\ncomIntervals = 5\n"
                             "[port.driver]\nname = \"s7\"\ntcpPort = " +
                             std::to_string(fake.port()) +
                             "\nrack = 1\nslot = 3\nconnectionType = 1\npduSize = 240\n" + Register(kDB, 1, "0x11", 0, 300);
    std::string err;
    ASSERT_TRUE(zul.Start(desc, 1, true, false, err)) << err;
    // Two reads cover the register once, and by then the connection has been recorded, so at(0)
    // below has an entry.
    ASSERT_TRUE(Eventually([&] { return fake.reads() >= 2; })) << zul.LogTail();
    // The high byte 0x02 is the OP type; the low byte is rack * 32 + slot, 0x20 + 3 = 0x23.
    EXPECT_EQ(fake.tsaps().at(0), 0x0223);  // OP, rack 1 slot 3
    EXPECT_EQ(fake.pduWishes().at(0), 240);
    // 300 bytes do not fit one 240-byte PDU: every read of the register is two requests.
    Client client(zul.dataDir().string() + "/");
    std::optional<std::vector<uint8_t>> v;
    ASSERT_TRUE(Eventually([&] {
        const uint32_t at = client.FindNodeOffset(S7Request(kDB, 1, 0x11, 0, 300));
        auto node = at ? client.ReadNode(at) : std::nullopt;
        return node && node->nodeStatus == 1 && (v = client.ReadValue(*node));
    }));
    // The fake fills its answers with 0xA5, so a full 300 bytes of it shows that both parts were
    // joined without a gap.
    EXPECT_EQ(*v, std::vector<uint8_t>(300, 0xA5));
    EXPECT_EQ(fake.reads() % 2, 0);
    EXPECT_NE(ReadText(zul.dataDir() / "s7").find("pdu=240"), std::string::npos);
}

}  // namespace
