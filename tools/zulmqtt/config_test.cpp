/*
 * Runs TOML text kept in the source through ParseConfig, without files or a broker. One test reads
 * a full example and compares fields, one checks defaults and the ways to write a broker address,
 * and one goes through a table of bad texts. Registers pass through the real zulctl parser, so a
 * change in its syntax or messages shows up here as well. For a refusal the tests look at the
 * reason too, not just at the missing result.
 */
#include "config.h"

#include <gtest/gtest.h>

namespace zulmqtt {
namespace {

// Values differ from the defaults where there is one (qos 0 against 1, keepalive 20 against 30,
// fifo "gui" against lnk), so a key that is no longer read makes its comparison fail.
const char* const kExample = R"(
broker = "broker.plant:8883"
clientId = "panel7"
prefix = "plant/line1/panel7"
username = "panel7"
password = "/etc/zulmqtt/panel7.pw"
cafile = "/etc/ssl/plant-ca.pem"
qos = 0
keepalive = 20
dir = "/v/com_1"
fifo = "gui"
pollMs = 20

[[tag]]
name = "tank1/level"
register = "1:2:word:100"
format = "unsigned"
scale = 0.1
offset = -5
deadband = 0.5
minIntervalMs = 250

[[tag]]
name = "valves"
register = "1:1:bit:0:8"
format = "bits"
writable = true
)";

TEST(Config, ExampleReadsEveryKey) {
    std::string err;
    auto c = ParseConfig(kExample, "example.toml", err);
    // ASSERT ends the test here, so the dereferences below never touch an empty optional.
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(c->host, "broker.plant");
    EXPECT_EQ(c->port, 8883);
    EXPECT_EQ(c->clientId, "panel7");
    EXPECT_EQ(c->prefix, "plant/line1/panel7");
    EXPECT_EQ(c->passwordFile, "/etc/zulmqtt/panel7.pw");
    EXPECT_EQ(c->cafile, "/etc/ssl/plant-ca.pem");
    EXPECT_EQ(c->qos, 0);
    EXPECT_EQ(c->keepalive, 20);
    EXPECT_EQ(c->dir, "/v/com_1");
    EXPECT_EQ(c->fifo, zulctl::Client::Fifo::gui);
    EXPECT_EQ(c->pollMs, 20);
    ASSERT_EQ(c->tags.size(), 2u);
    const TagConfig& level = c->tags[0];
    EXPECT_EQ(level.name, "tank1/level");
    EXPECT_EQ(level.reg.regid, 2);
    EXPECT_EQ(level.reg.addr, 100u);
    EXPECT_EQ(level.format, TagFormat::unsignedInt);
    EXPECT_DOUBLE_EQ(level.scale, 0.1);
    // Written as the integer -5 in the text, so this also covers reading a whole number into a
    // double key.
    EXPECT_DOUBLE_EQ(level.offset, -5);
    EXPECT_DOUBLE_EQ(level.deadband, 0.5);
    EXPECT_EQ(level.minIntervalMs, 250);
    EXPECT_FALSE(level.writable);
    EXPECT_TRUE(c->tags[1].writable);
    // The register is 8 single bits wide, and Count must return that width as it stands, not 8
    // bytes' worth of bits.
    EXPECT_EQ(c->tags[1].Count(), 8u);
}

TEST(Config, DefaultsAndBrokerForms) {
    // The forms without a port must come out as 1883, and brackets must not end up in the host.
    struct Case { const char* broker; const char* host; int port; };
    for (const Case& k : {Case{"localhost", "localhost", 1883}, Case{"10.0.0.5:1884", "10.0.0.5", 1884},
                          Case{"[::1]:1885", "::1", 1885}, Case{"[fe80::1]", "fe80::1", 1883}}) {
        // The text holds the least that is accepted: broker, prefix, dir and one tag with a name
        // and a register. Everything else compared below comes from defaults.
        std::string err;
        auto c = ParseConfig(std::string("broker = \"") + k.broker + "\"\nprefix = \"p\"\ndir = \"/d\"\n"
                             "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\n", "t.toml", err);
        ASSERT_TRUE(c) << k.broker << ": " << err;
        EXPECT_EQ(c->host, k.host);
        EXPECT_EQ(c->port, k.port);
        EXPECT_EQ(c->qos, 1);
        EXPECT_EQ(c->clientId, "zulmqtt-p");
        EXPECT_EQ(c->fifo, zulctl::Client::Fifo::lnk);
        EXPECT_EQ(c->tags[0].format, TagFormat::signedInt);
    }
}

// Each text is valid except for the one thing under test, and `says` is a piece of the message
// that this fault must produce.
TEST(Config, BadConfigurationsAreRefusedWithAReason) {
    // Extra root keys go between `head` and `tag`: in TOML, a key written after a [[tag]] header
    // belongs to that tag, and would be refused as an unknown tag key instead of reaching
    // ParseRoot.
    const std::string head = "broker = \"h:1\"\nprefix = \"p\"\ndir = \"/d\"\n";
    const std::string tag = "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\n";
    struct Case { std::string text; const char* says; };
    // The `maxLogOns = 1` case needs two different addresses, because tags on one register count
    // once; the doubled `tag` fails on its name, not on its register.
    const Case cases[] = {
        {"broker = ", "bad.toml:1"},   // not TOML
        {"prefix = \"p\"\ndir = \"/d\"\n" + tag, "broker"},
        {"broker = \"h:0\"\nprefix = \"p\"\ndir = \"/d\"\n" + tag, "port"},
        {"broker = \"h:99999\"\nprefix = \"p\"\ndir = \"/d\"\n" + tag, "port"},
        {"broker = \"[::1\"\nprefix = \"p\"\ndir = \"/d\"\n" + tag, "]"},
        {"broker = \"h:1\"\nprefix = \"p/#\"\ndir = \"/d\"\n" + tag, "prefix"},
        {"broker = \"h:1\"\nprefix = \"p/\"\ndir = \"/d\"\n" + tag, "prefix"},
        {"broker = \"h:1\"\nprefix = \"p\"\n" + tag, "dir"},
        {head, "no [[tag]]"},
        {head + "qos = 2\n" + tag, "qos"},
        {head + "qos = \"1\"\n" + tag, "qos"},
        {head + "colour = 1\n" + tag, "unknown key"},
        {head + "fifo = \"tty\"\n" + tag, "fifo"},
        {head + "certfile = \"c\"\n" + tag, "keyfile"},
        {head + "maxLogOns = 3000\n" + tag, "maxLogOns"},
        {head + "maxLogOns = 1\n" + tag + "[[tag]]\nname = \"u\"\nregister = \"1:3:word:1\"\n", "maxLogOns"},
        {head + tag + tag, "named twice"},
        {head + "[[tag]]\nname = \"t\"\n", "needs a register"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:half:0\"\n", "bad field"},
        {head + "[[tag]]\nname = \"a/+\"\nregister = \"1:3:word:0\"\n", "wildcard"},
        {head + "[[tag]]\nname = \"a//b\"\nregister = \"1:3:word:0\"\n", "empty topic level"},
        {head + "[[tag]]\nname = \"a/set\"\nregister = \"1:3:word:0\"\n", "set"},
        {head + "[[tag]]\nname = \"status\"\nregister = \"1:3:word:0\"\n", "status"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:byte:0\"\nformat = \"float\"\n", "float"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0:3\"\nformat = \"float\"\n", "even"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\nformat = \"text\"\n", "format"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\nformat = \"hex\"\nscale = 2.0\n", "scale"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\nscale = 0\n", "scale"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\ndeadband = -1\n", "deadband"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\nminIntervalMs = -1\n", "minIntervalMs"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\nwritable = 1\n", "true or false"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0\"\nunit = \"m\"\n", "unknown tag key"},
        {head + "[[tag]]\nname = \"t\"\nregister = \"1:3:word:0:4000\"\n", "4096"},
        {head + "tag = 1\n", "[[tag]]"},
    };
    for (const auto& k : cases) {
        std::string err;
        EXPECT_FALSE(ParseConfig(k.text, "bad.toml", err)) << k.text;
        // Without this comparison a text refused for some other reason would still pass. err is
        // new for each case, so no earlier message can match.
        EXPECT_NE(err.find(k.says), std::string::npos) << k.text << "\n-> " << err;
    }
}

}  // namespace
}  // namespace zulmqtt
