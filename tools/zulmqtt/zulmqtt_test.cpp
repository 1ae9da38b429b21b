// The bridge end to end: a real mosquitto, a real zul with the simulated PLC,
// the zulmqtt program, and MQTT clients (libmosquitto and mosquitto_pub).
#include "mqttharness.h"
#include "zulclient.h"
#include "zulharness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace zulmqtt {
namespace {

using namespace std::chrono_literals;
using testing::JsonNumber;
using testing::Message;

// The harness's test tags plus tags this file adds. The int/ tags pair a signed with an unsigned
// register at 16, 32 and 64 bits, and their addresses lie ten apart, so even a qword's eight bytes
// stay clear of the next tag. StartBridge puts this text last in the config, since each [[tag]]
// header ends the top-level keys.
const std::string kTags = std::string(testing::kTestTags) + R"(
[[tag]]
name = "extra"
register = "1:2:word:200"
format = "hex"
writable = true

[[tag]]
name = "int/s16"
register = "1:2:word:300"
writable = true

[[tag]]
name = "int/u16"
register = "1:2:word:310"
format = "unsigned"
writable = true

[[tag]]
name = "int/s32"
register = "1:2:dword:320"
writable = true

[[tag]]
name = "int/u32"
register = "1:2:dword:330"
format = "unsigned"
writable = true

[[tag]]
name = "int/s64"
register = "1:2:qword:340"
writable = true

[[tag]]
name = "int/u64"
register = "1:2:qword:350"
format = "unsigned"
writable = true
)";

const std::string kPrefix = "test/panel";

std::string Topic(const std::string& name) { return kPrefix + "/" + name; }

// A plain text search: it relies on the bridge writing its JSON without a space after the colon. A
// payload that lacks the key counts as fresh.
bool IsStale(const Message& m) { return m.payload.find("\"stale\":true") != std::string::npos; }

// Gives each test its own zul, broker, bridge and connected probe. Inside the tests the bare name
// Bridge means this fixture, so the bridge process is spelled testing::Bridge, and gtest's own
// namespace needs the leading colons.
class Bridge : public ::testing::Test {
protected:
    // The order matters: the bridge's config names zul's data folder and the broker's port, so
    // both must be running first. The probe comes last and may get the first values either live or
    // as retained messages. A failed ASSERT here makes gtest skip the test body but still run
    // TearDown.
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, testing::kTestProject), err)) << err;
        ASSERT_TRUE(broker.Start(err)) << err;
        ASSERT_TRUE(StartBridge(bridge)) << bridge.LogTail();
        ASSERT_TRUE(probe.Connect(broker.port(), err)) << err;
        ASSERT_TRUE(probe.Subscribe(kPrefix + "/#"));
    }

    void TearDown() override {
        // The members are destroyed only after TearDown, so the logs of all three processes can
        // still be read here.
        if (HasFailure())
            std::fprintf(stderr, "---- bridge\n%s\n---- zul\n%s\n---- broker\n%s\n", bridge.LogTail().c_str(),
                         zul.LogTail(1500).c_str(), broker.LogTail(). c_str());
    }

    // Port 0 stands for the fixture's own broker. `extra` must hold top-level keys, because it
    // goes in before the first [[tag]] header. Bridges started by one test process share a client
    // id, and a broker drops the older of two connections with the same id, so a test stops the
    // fixture's bridge before it starts another on the same broker. The error text is dropped;
    // callers print LogTail.
    bool StartBridge(testing::Bridge& b, int port = 0, const std::string& extra = {}) {
        std::string err;
        const std::string config = "broker = \"127.0.0.1:" + std::to_string(port ? port : broker.port()) + "\"\n" +
                                   "prefix = \"" + kPrefix + "\"\nclientId = \"bridge-" + std::to_string(getpid()) + "\"\n" +
                                   "keepalive = 5\ndir = \"" + zul.dataDir().string() + "\"\n" + extra + kTags;
        return b.Start(config, err);
    }

    // Waits for the tag's value to be published with status 1 and returns it.
    std::optional<double> WaitValue(testing::Probe& p, const std::string& tag, const std::function<bool(double)>& test = {}) {
        // Stays empty when the wait runs out, which is what the callers assert on.
        std::optional<double> v;
        p.WaitFor(Topic(tag), [&](const Message& m) {
            // Arrays are not numbers: their tags are only waited for.
            auto value = JsonNumber(m.payload, "value");
            // A missing status compares unequal to 1.0 and is turned down too. With a `test`
            // given, a payload whose value is not a number can never pass.
            if (JsonNumber(m.payload, "status") != 1.0 || IsStale(m) || (test && (!value || !test(*value)))) return false;
            // An array tag such as data therefore yields 0 here: callers may check that something
            // came back, not use the number.
            v = value.value_or(0);
            return true;
        });
        return v;
    }

    // Takes the first message on the topic whatever it says, so loops that expect several results
    // on one topic call Clear before each publish.
    std::optional<Message> Result(testing::Probe& p, const std::string& topic) {
        std::optional<Message> r;
        p.WaitFor(topic, [&](const Message& m) { r = m; return true; });
        return r;
    }

    // Reads through a client of its own on zul's data folder, past the bridge, so a test sees what
    // reached the PLC and not what the bridge claims. `reg` must be a valid register spelling, as
    // the parse result is used unchecked. A failed read gives an empty vector, which matches none
    // of the expected bytes.
    std::vector<uint8_t> ReadPlc(const char* reg) {
        zulctl::Client cl(zul.dataDir().string());
        std::string err;
        auto r = zulctl::ParseRegister(reg, err);
        auto rep = cl.Read(*r, 900, 5s, err);
        return rep ? rep->values : std::vector<uint8_t>{};
    }

    // Destroyed in reverse order: the probe and the bridge go before the broker and zul they are
    // connected to.
    zulctl::ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
    testing::Broker broker;
    testing::Bridge bridge{ZUL_BIN_DIR};
    testing::Probe probe{"probe-" + std::to_string(getpid())};
};

TEST_F(Bridge, ValuesAppearChangeAndStayRetainedForLateSubscribers) {
    ASSERT_TRUE(probe.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "online"; }));
    auto first = WaitValue(probe, "live/counter");
    ASSERT_TRUE(first);
    // A second, different value shows that the tag is followed, not just read once at the start.
    ASSERT_TRUE(WaitValue(probe, "live/counter", [&](double v) { return v != *first; }));   // it follows the PLC
    auto data = probe.Last(Topic("data"));
    ASSERT_TRUE(data);
    EXPECT_NE(data->payload.find("\"value\":[0,0]"), std::string::npos) << data->payload;
    // Last can be dereferenced here because the waits above have already received a message on
    // this topic.
    const double ts = JsonNumber(probe.Last(Topic("live/counter"))->payload, "ts").value_or(0);
    const double now = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_LT(std::abs(now - ts), 10000) << "ts is the value's time stamp in unix ms";
    ASSERT_TRUE(WaitValue(probe, "extra"));   // a register no project declared: zul made its node

    // This client subscribes only after the values went out. A broker sets the retain flag on
    // messages from its store when a subscription starts, so asking for m.retain shows that they
    // were kept and did not just happen to be published again.
    testing::Probe late("late-" + std::to_string(getpid()));
    std::string err;
    ASSERT_TRUE(late.Connect(broker.port(), err)) << err;
    ASSERT_TRUE(late.Subscribe(kPrefix + "/#"));
    for (const char* t : {"status", "live/counter", "live/ramp", "data", "setpoint", "extra"})
        EXPECT_TRUE(late.WaitFor(Topic(t), [](const Message& m) { return m.retain; }, 5s)) << t;
    EXPECT_EQ(late.Last(Topic("status"))->payload, "online");
    // A hex tag is published as a quoted string, padded to the register's width: four digits for a
    // word.
    EXPECT_NE(late.Last(Topic("extra"))->payload.find("\"value\":\"0x0000\""), std::string::npos);
}

TEST_F(Bridge, SetWritesThePlcAndTheResultComesBack) {
    ASSERT_TRUE(WaitValue(probe, "data"));
    // The reply topic lies outside the prefix the fixture subscribed to, and the subscription has
    // to be in place before the set is published.
    ASSERT_TRUE(probe.Subscribe("reply/#"));
    // mosquitto_pub with an MQTT v5 response topic and correlation data.
    const std::string pub = "mosquitto_pub -q 1 -V 5 -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -t " + Topic("data/set") +
                            " -m '[1234, -42]' -D publish response-topic reply/me -D publish correlation-data job-7";
    ASSERT_EQ(std::system(pub.c_str()), 0);
    auto reply = Result(probe, "reply/me");
    ASSERT_TRUE(reply);
    // The correlation data comes back twice: as `ref` in the JSON and as the MQTT property itself,
    // checked next.
    EXPECT_EQ(reply->payload, R"({"result":1,"text":"done","ref":"job-7"})");
    EXPECT_EQ(reply->correlation, "job-7");
    // The same answer also goes to the tag's own result topic, for clients that gave no response
    // topic.
    auto result = Result(probe, Topic("data/result"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->payload, reply->payload);
    // Two little-endian words: 1234 is 0x04D2, stored as D2 04, and -42 is 0xFFD6, stored as D6
    // FF.
    EXPECT_EQ(ReadPlc("1:2:word:100:2"), (std::vector<uint8_t>{0xD2, 0x04, 0xD6, 0xFF}));
    ASSERT_TRUE(probe.WaitFor(Topic("data"), [](const Message& m) { return m.payload.find("[1234,-42]") != std::string::npos; }));

    // Scaled back: 12.5 with scale 0.1 is 125 in the PLC.
    ASSERT_TRUE(probe.Publish(Topic("setpoint/set"), "12.5"));
    ASSERT_TRUE(probe.WaitFor(Topic("setpoint/result"), [](const Message& m) { return JsonNumber(m.payload, "result") == 1.0; }));
    EXPECT_EQ(ReadPlc("1:2:word:110"), (std::vector<uint8_t>{125, 0}));
    ASSERT_TRUE(WaitValue(probe, "setpoint", [](double v) { return v == 12.5; }));
}

// Decimal and hex payloads at 16, 32 and 64 bits, signed and unsigned tags,
// read back from the simulated PLC: every bit arrives, hex is the raw bits.
TEST_F(Bridge, IntegersAndHexReachThePlcBitForBit) {
    ASSERT_TRUE(WaitValue(probe, "int/u64"));
    // `raw` is the register's content as an unsigned number, zero-extended to 64 bits: -2 in a
    // word is 0xFFFE, not 0xFFFFFFFFFFFFFFFE.
    struct Case { const char* tag; const char* reg; const char* payload; uint64_t raw; };
    // The 64-bit cases have low bits that a double cannot hold: 18446744073709551613 is 2^64 - 3
    // and would round to 2^64. A detour through floating point anywhere on the way would therefore
    // show up as a wrong register.
    const Case cases[] = {
        {"int/s16", "1:2:word:300", "-2", 0xFFFE},
        {"int/s16", "1:2:word:300", "\"0xFFFE\"", 0xFFFE},
        {"int/u16", "1:2:word:310", "65535", 0xFFFF},
        {"int/u16", "1:2:word:310", "\"0xBEEF\"", 0xBEEF},
        {"int/s32", "1:2:dword:320", "-2147483648", 0x80000000},
        {"int/s32", "1:2:dword:320", "\"0xFFFFFFFE\"", 0xFFFFFFFE},
        {"int/u32", "1:2:dword:330", "4294967294", 0xFFFFFFFE},
        {"int/u32", "1:2:dword:330", "\"0xE000000E\"", 0xE000000E},
        {"int/s64", "1:2:qword:340", "-9223372036854775807", 0x8000000000000001},
        {"int/s64", "1:2:qword:340", "\"0x1E00000000000001\"", 0x1E00000000000001},
        {"int/u64", "1:2:qword:350", "18446744073709551613", 0xFFFFFFFFFFFFFFFD},
        {"int/u64", "1:2:qword:350", "\"0x100000000000000E\"", 0x100000000000000E},
    };
    for (const auto& k : cases) {
        // Each tag appears twice in the list, so the result of its first write must be gone before
        // the second is waited for.
        probe.Clear();
        ASSERT_TRUE(probe.Publish(Topic(std::string(k.tag) + "/set"), k.payload));
        auto r = Result(probe, Topic(std::string(k.tag) + "/result"));
        ASSERT_TRUE(r) << k.tag << " " << k.payload;
        EXPECT_EQ(JsonNumber(r->payload, "result"), 1.0) << k.tag << " " << k.payload << ": " << r->payload;
        const std::vector<uint8_t> got = ReadPlc(k.reg);
        uint64_t raw = 0;
        // Guards the copy into the eight bytes of `raw`. A failed read is empty and leaves 0,
        // which no case expects.
        ASSERT_LE(got.size(), 8u);
        // The bytes arrive low first, so on a little-endian host the bytes FE FF become 0xFFFE and
        // the upper bytes stay zero.
        std::memcpy(&raw, got.data(), got.size());
        EXPECT_EQ(raw, k.raw) << k.tag << " " << k.payload;
    }
}

TEST_F(Bridge, BadSetsAreAnsweredWithAnErrorAndWriteNothing) {
    ASSERT_TRUE(WaitValue(probe, "data"));
    struct Case { const char* topic; const char* payload; int code; const char* says; };
    // The last case is just past the limit: 6553.6 with scale 0.1 would be 65536, one more than a
    // word holds. A wrong count of values and a value out of range share the code -4.
    const Case cases[] = {
        {"nosuch/set", "1", -1, "no tag"},
        {"live/counter/set", "1", -2, "not writable"},
        {"data/set", "one", -3, "not a JSON number"},
        {"data/set", "[1,2,3]", -4, "takes 2 values"},
        {"setpoint/set", "6553.6", -4, "does not fit"},
    };
    for (const auto& k : cases) {
        probe.Clear();
        ASSERT_TRUE(probe.Publish(Topic(k.topic), k.payload));
        std::string resultTopic = Topic(k.topic);
        // Swaps the trailing "set" for "result", so each topic in the list must end in "set". The
        // unknown tag is answered in the same way, on nosuch/result.
        resultTopic.replace(resultTopic.size() - 3, 3, "result");
        auto r = Result(probe, resultTopic);
        ASSERT_TRUE(r) << k.topic << " " << k.payload;
        EXPECT_EQ(JsonNumber(r->payload, "result"), double(k.code)) << r->payload;
        EXPECT_NE(r->payload.find(k.says), std::string::npos) << r->payload;
        EXPECT_NE(r->payload.find("nothing written"), std::string::npos) << r->payload;
    }
    // Both registers start at zero, so zeros after all the refused sets show that none was carried
    // out, not even in part.
    EXPECT_EQ(ReadPlc("1:2:word:100:2"), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(ReadPlc("1:2:word:110"), (std::vector<uint8_t>{0, 0}));
}

TEST_F(Bridge, BrokerKilledAndRestarted) {
    ASSERT_TRUE(WaitValue(probe, "data"));
    // The bridge's config names this port, so the new broker has to listen on the same one.
    const int port = broker.port();
    broker.Kill(SIGKILL);
    std::string err;
    ASSERT_TRUE(broker.Start(err, port)) << err;   // a new broker without the retained messages
    // A fresh client, so that what it receives can only come from the new broker, and thus from a
    // bridge that has connected again.
    testing::Probe again("again-" + std::to_string(getpid()));
    ASSERT_TRUE(again.Connect(port, err)) << err;
    ASSERT_TRUE(again.Subscribe(kPrefix + "/#"));
    ASSERT_TRUE(again.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "online"; }));
    ASSERT_TRUE(WaitValue(again, "data"));   // published again on reconnect
    auto first = WaitValue(again, "live/counter");
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitValue(again, "live/counter", [&](double v) { return v != *first; }));
    // Sets must work again as well, which needs the bridge to renew its subscriptions after the
    // reconnect. With scale 0.1 the value 1 is stored as 10.
    ASSERT_TRUE(again.Publish(Topic("setpoint/set"), "1"));
    ASSERT_TRUE(again.WaitFor(Topic("setpoint/result"), [](const Message& m) { return JsonNumber(m.payload, "result") == 1.0; }));
    EXPECT_EQ(ReadPlc("1:2:word:110"), (std::vector<uint8_t>{10, 0}));
}

TEST_F(Bridge, StoppedBrokerHoldsUpNothingAndGetsTheNewestValue) {
    ASSERT_TRUE(WaitValue(probe, "live/counter"));
    ::kill(broker.pid(), SIGSTOP);   // the connection stays, nothing is read from it
    std::this_thread::sleep_for(1500ms);
    ::kill(broker.pid(), SIGCONT);
    // The counter the PLC shows now arrives soon, not a backlog of old ones first.
    zulctl::Client cl(zul.dataDir().string());
    // Reads the counter's node straight from zul's data, to have a value to compare with that did
    // not pass through the broker.
    std::string err;
    const RegRequest counter = *zulctl::ParseRegister("1:3:word:0", err);
    auto node = cl.ReadNode(cl.FindNodeOffset(counter));
    ASSERT_TRUE(node);
    const auto now = cl.ReadValue(*node);
    ASSERT_TRUE(now);
    // Joins the little-endian word: the bytes 2C 01 give 0x2C + 0x100 = 300.
    const double plc = (*now)[0] | (*now)[1] << 8;
    // Compares with >= because the counter runs on between the read and the next publish.
    ASSERT_TRUE(WaitValue(probe, "live/counter", [&](double v) { return v >= plc; }));
    EXPECT_TRUE(bridge.Alive());
}

TEST_F(Bridge, BrokerStartedAfterTheBridge) {
    // The port is chosen before anything listens on it, so the first connection attempts of the
    // early bridge are refused. The fixture's own bridge keeps running on the other broker.
    const int port = testing::FreePort();
    testing::Bridge early{ZUL_BIN_DIR};
    ASSERT_TRUE(StartBridge(early, port));
    std::this_thread::sleep_for(1500ms);   // a failed first connection or two
    testing::Broker later;
    std::string err;
    ASSERT_TRUE(later.Start(err, port)) << err;
    testing::Probe p("later-" + std::to_string(getpid()));
    ASSERT_TRUE(p.Connect(port, err)) << err;
    ASSERT_TRUE(p.Subscribe(kPrefix + "/#"));
    ASSERT_TRUE(p.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "online"; })) << early.LogTail();
    ASSERT_TRUE(WaitValue(p, "live/counter"));
}

TEST_F(Bridge, ZulKilledAndRestarted) {
    ASSERT_TRUE(WaitValue(probe, "live/counter"));
    zul.Stop();
    // With zul gone the bridge must mark its values as stale instead of leaving the last ones
    // looking current. Both a changing and a constant tag are checked.
    ASSERT_TRUE(probe.WaitFor(Topic("live/counter"), IsStale));
    ASSERT_TRUE(probe.WaitFor(Topic("data"), IsStale));
    std::string err;
    ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, testing::kTestProject), err)) << err;
    // Forgets what came in before the restart, so the waits below see only later messages.
    probe.Clear();
    auto first = WaitValue(probe, "live/counter");   // fresh again: the log-on was renewed
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitValue(probe, "live/counter", [&](double v) { return v != *first; }));
    ASSERT_TRUE(probe.Publish(Topic("setpoint/set"), "2"));
    ASSERT_TRUE(probe.WaitFor(Topic("setpoint/result"), [](const Message& m) { return JsonNumber(m.payload, "result") == 1.0; }));
}

// zul killed and back between two polls of the bridge: the FIFO's reader
// changed without the bridge seeing it gone, and the log-ons are renewed.
TEST_F(Bridge, MetricsArePublishedOnlyWhenAskedWithThePortsCounters) {
    ASSERT_TRUE(WaitValue(probe, "live/counter"));
    EXPECT_FALSE(probe.Last(Topic("$metrics"))) << "metrics are off by default";
    // The metered bridge uses the same client id and topics, so the first one has to be gone.
    bridge.Kill(SIGTERM);
    testing::Bridge metered{ZUL_BIN_DIR};
    ASSERT_TRUE(StartBridge(metered, 0, "metricsIntervalS = 1\n"));
    std::vector<nlohmann::json> seen;
    // Keeps the reports and waits for a second one, since the counters are judged by how they move
    // between two. Parsing without exceptions turns bad JSON into a discarded value, which is
    // checked before any key is looked up.
    ASSERT_TRUE(probe.WaitFor(Topic("$metrics"), [&](const Message& m) {
        seen.push_back(nlohmann::json::parse(m.payload, nullptr, false));
        return seen.size() >= 2;
    }, 10s)) << metered.LogTail();
    for (const auto& j : seen) ASSERT_FALSE(j.is_discarded());
    const auto& first = seen.front()["bridge"];
    const auto& second = seen.back()["bridge"];
    EXPECT_EQ(first["connects"], 1);
    EXPECT_EQ(first["reconnects"], 0);
    EXPECT_GT(first["messages"].get<int>(), 0);   // the tags' values went out before
    EXPECT_GT(second["polls"].get<int>(), first["polls"].get<int>());
    // Polls must grow between two reports, but messages may stand still, hence >= here and >
    // above.
    EXPECT_GE(second["messages"].get<int>(), first["messages"].get<int>());
    const auto& port = seen.back()["port"];
    EXPECT_EQ(port["flags"]["timeout"], false);
    EXPECT_GT(port["registers"]["total"].get<int>(), 0);
    EXPECT_TRUE(port["server"].is_object()) << port.dump();
}

TEST_F(Bridge, ZulRestartedBetweenTwoPolls) {
    bridge.Kill(SIGTERM);
    testing::Bridge slow{ZUL_BIN_DIR};
    // A poll interval of one second leaves room to stop and start zul before the bridge looks
    // again.
    ASSERT_TRUE(StartBridge(slow, 0, "pollMs = 1000\n"));
    // The bridge must have begun its log-ons with the first zul, or there would be nothing to
    // renew with the second.
    ASSERT_TRUE(zulctl::Eventually([&] { return slow.LogTail().find("logging on") != std::string::npos; }, 10s));
    std::string err;
    zul.Stop();
    ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, testing::kTestProject), err)) << err;
    probe.Clear();
    auto first = WaitValue(probe, "live/counter");
    ASSERT_TRUE(first) << slow.LogTail();
    ASSERT_TRUE(WaitValue(probe, "live/counter", [&](double v) { return v > *first; })) << slow.LogTail();
}

TEST_F(Bridge, CleanStopLogsOffAndKillLeavesTheLastWill) {
    ASSERT_TRUE(WaitValue(probe, "extra"));
    zulctl::Client cl(zul.dataDir().string());
    std::string err;
    const RegRequest extra = *zulctl::ParseRegister("1:2:word:200", err);
    const uint32_t node = cl.FindNodeOffset(extra);
    // Offset 0 means that no node was found.
    ASSERT_NE(node, 0u);
    EXPECT_EQ(cl.ReadNode(node)->logCount, 1);   // logged on through the organisation list
    EXPECT_EQ(bridge.Kill(SIGTERM), 0);
    EXPECT_TRUE(probe.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "offline"; }, 5s));
    // The register's log count goes back to 0: a bridge that is told to stop gives up its log-ons.
    EXPECT_TRUE(zulctl::Eventually([&] { return cl.ReadNode(node)->logCount == 0; }, 5s));

    // A set left retained while no bridge ran would be carried out again on
    // every reconnect: the next bridge refuses it.
    probe.Clear();
    ASSERT_TRUE(probe.Publish(Topic("data/set"), "[5,5]", true));
    // Back through the probe's own subscription: the broker holds it as
    // retained before the next bridge subscribes (else it would get it live).
    ASSERT_TRUE(probe.WaitFor(Topic("data/set"), [](const Message& m) { return m.payload == "[5,5]"; }));
    testing::Bridge second{ZUL_BIN_DIR};
    ASSERT_TRUE(StartBridge(second));
    // The probe was cleared after the first bridge went offline, so this message comes from the
    // second one.
    ASSERT_TRUE(probe.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "online"; }));
    auto refused = Result(probe, Topic("data/result"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(JsonNumber(refused->payload, "result"), -7.0) << refused->payload;
    EXPECT_EQ(ReadPlc("1:2:word:100:2"), (std::vector<uint8_t>{0, 0, 0, 0}));
    // An empty retained message makes the broker delete the one it holds for that topic.
    ASSERT_TRUE(probe.Publish(Topic("data/set"), "", true));   // clears it
    probe.Clear();
    // SIGKILL leaves the process no chance to publish anything, so the "offline" awaited next has
    // to be the will that the broker holds for it.
    second.Kill(SIGKILL);
    ASSERT_TRUE(probe.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "offline"; }));
}

// The command line, and a port folder that cannot be used, said at once with
// a failure status instead of a bridge that runs with no tags (no broker is
// needed for any of it).
TEST(ZulmqttCommandLine, HelpVersionCheckAndABadDirAtOnce) {
    const std::string dir = ::testing::TempDir() + "zulmqtt-cli-" + std::to_string(::getpid());
    // Only "empty" is created. The folder "none", used by other cases, stays missing on purpose.
    std::filesystem::create_directories(dir + "/empty");
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // before its path is returned.
    auto config = [&](const std::string& name, const std::string& portDir) {
        const std::string path = dir + "/" + name + ".toml";
        std::ofstream(path) << "broker = \"127.0.0.1:1883\"\ndir = \"" << portDir << "\"\nprefix = \"p\"\n[[tag]]\nname = \"a\"\nregister = \"1:2:word:0\"\n";
        return path;
    };
    const std::string bin = std::string(ZUL_BIN_DIR) + "/zulmqtt";
    struct Case { std::string args; int status; std::string begins; };
    // The same config with a missing folder passes --check with status 0 but fails with 1 when
    // really run: checking reads the config without needing the port folder. Status 2 marks a
    // wrong command line.
    const Case cases[] = {
        {"--help", 0, "usage: zulmqtt [--check] CONFIG.toml\n"},
        {"-h", 0, "usage: "},
        {"--version", 0, "zulmqtt "},
        {"--check " + config("missing", dir + "/none"), 0, dir + "/missing.toml: 1 tags, port folder " + dir + "/none"},
        {config("missing", dir + "/none"), 1, "zulmqtt: dir " + dir + "/none: No such file or directory\n"},
        {config("empty", dir + "/empty"), 1, "zulmqtt: dir " + dir + "/empty: not a port folder of zul (no guififo)\n"},
        {"--frobnicate x.toml", 2, "zulmqtt: unknown option --frobnicate\nusage:"},
        {"", 2, "usage:"},
    };
    for (const Case& c : cases) {
#ifdef PANEL_TEST_EMULATOR
        const std::string cmd = std::string(PANEL_TEST_EMULATOR) + " " + bin + " " + c.args + " 2>&1";
#else
        // Standard error is merged into the output, as both usage texts and error messages are
        // compared.
        const std::string cmd = bin + " " + c.args + " 2>&1";
#endif
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        const int status = pclose(p);
        // pclose returns a wait status. Death by a signal becomes -1, which matches no case.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.args;
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(out.rfind(c.begins, 0), 0u) << c.args << ": " << out;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zulmqtt
