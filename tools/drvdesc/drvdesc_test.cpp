/*
 * Exercises the driver-description code on texts held in memory, so no installed description is
 * needed. One well-formed TOML text is parsed afresh by three tests, which look at the parsed
 * fields, at the checking of given values and at values shown from ComInfo bytes. The remaining
 * test feeds in malformed texts and pins the message and line number each one gives. Error texts
 * are compared by their beginning, so a message may go on after the part written here.
 */
#include "drvdesc.h"

#include <gtest/gtest.h>

namespace zuldrv {
namespace {

// Covers the five setting types, with and without `bytes`. The byte ranges must not overlap
// (22-23, 28, 30-33 and 45), or every test that parses this text fails. `port` gives no `max` on
// purpose: its range has to come from its two bytes.
constexpr const char* kDesc = R"toml(name = "demo"
counters = "demo"
[[setting]]
name = "port"
type = "uint"
default = 0
bytes = [22, 2]
help = "TCP port (0 = 102)"
[[setting]]
name = "offset"
type = "int"
min = -100
max = 100
bytes = [45, 1]
[[setting]]
name = "rs485"
type = "bool"
bytes = [28, 1]
[[setting]]
name = "peer"
type = "ipv4"
bytes = [30, 4]
[[setting]]
name = "device"
type = "string"
default = "/dev/ttyS1"
[[setting]]
name = "retries"
type = "uint"
max = 9
[[result]]
code = 0x81
text = "exception 1: illegal function"
)toml";

TEST(DriverDescription, ReadsSettingsResultsAndCounters) {
    DriverDesc d;
    std::string error;
    ASSERT_TRUE(ParseDriverDesc(kDesc, "demo.toml", d, error)) << error;
    EXPECT_EQ(d.name, "demo");
    EXPECT_EQ(d.counters, "demo");
    ASSERT_EQ(d.settings.size(), 6u);
    const SettingDesc* port = d.Find("port");
    // An ASSERT, because the lines after it dereference the pointer; an EXPECT would carry on and
    // crash the test program.
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->inComInfo);
    EXPECT_EQ(port->offset, 22u);
    EXPECT_EQ(port->size, 2u);
    EXPECT_EQ(port->max, 65535);   // the bytes' range when none is given
    EXPECT_EQ(port->help, "TCP port (0 = 102)");
    EXPECT_EQ(d.Find("offset")->min, -100);
    // The default is kept as a TOML value, so the quotes belong to the stored text.
    EXPECT_EQ(d.Find("device")->defaultText, "\"/dev/ttyS1\"");
    EXPECT_FALSE(d.Find("retries")->inComInfo);
    EXPECT_EQ(d.results.at(0x81), "exception 1: illegal function");
    EXPECT_EQ(d.Find("missing"), nullptr);
}

TEST(DriverDescription, BadDescriptionsAreRefusedWithTheirLine) {
    struct Case { std::string text; const char* error; };
    const std::string head = "name = \"d\"\n[[setting]]\nname = \"a\"\n";
    const Case cases[] = {
        {"counters = \"c\"\n", "x.toml: the description names no driver"},
        {"name = \"../evil\"\n", "x.toml:1: name must be a plain name"},
        {"name = \"d\"\ncounters = \"a/b\"\n", "x.toml:2: counters must be a plain name"},
        {"name = \"d\"\ncolour = 1\n", "x.toml:2: unknown key \"colour\""},
        {head + "type = \"float\"\n", "x.toml:2: a: type must be"},
        {head + "type = \"uint\"\nsize = 2\n", "x.toml:5: unknown key \"size\" of a setting"},
        {"name = \"d\"\n[[setting]]\nname = \"name\"\ntype = \"uint\"\n", "x.toml:2: a setting needs a name"},
        {head + "type = \"uint\"\nbytes = [16, 4]\n", "x.toml:5: a: bytes = [OFFSET, SIZE] inside one reserved"},
        {head + "type = \"uint\"\nbytes = [34, 4]\n", "x.toml:5: a: bytes = [OFFSET, SIZE] inside one reserved"},
        {head + "type = \"uint\"\nbytes = [22, 3]\n", "x.toml:5: a: a uint setting cannot be 3 bytes"},
        {head + "type = \"string\"\nbytes = [22, 4]\n", "x.toml:5: a: a string setting cannot be"},
        {head + "type = \"uint\"\nbytes = [22, 1]\nmax = 256\n", "x.toml:2: a: the range 0..256 does not fit"},
        {head + "type = \"uint\"\nmin = 5\nmax = 4\n", "x.toml:2: a: the range 5..4"},
        {head + "type = \"uint\"\nmin = -1\n", "x.toml:2: a: the range -1.."},
        {head + "type = \"bool\"\nmax = 1\n", "x.toml:2: a: only numbers have a range"},
        {head + "type = \"uint\"\nmax = 9\ndefault = 10\n", "x.toml:6: default of a must be a whole number from 0 to 9"},
        {head + "type = \"ipv4\"\ndefault = \"1.2.3\"\n", "x.toml:5: default of a must be a dotted IPv4"},
        {head + "type = \"uint\"\nbytes = [22, 2]\n[[setting]]\nname = \"b\"\ntype = \"uint\"\nbytes = [23, 1]\n",
         "x.toml:6: b and a share bytes"},
        {head + "type = \"uint\"\n[[setting]]\nname = \"a\"\ntype = \"bool\"\n", "x.toml:5: a and a have one name"},
        {"name = \"d\"\n[[result]]\ncode = 0x10\ntext = \"x\"\n", "x.toml:2: a result is code = 0x80..0xff"},
        {"name = \"d\"\n[[result]]\ncode = 0x81\ntext = \"x\"\n[[result]]\ncode = 0x81\ntext = \"y\"\n",
         "x.toml:5: result 129 given twice"},
        {"name = \"d\"\nsetting = 3\n", "x.toml:2: settings must be written as [[setting]] tables"},
        {"name = ", "x.toml:1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DriverDesc d;
        std::string error;
        EXPECT_FALSE(ParseDriverDesc(c.text, "x.toml", d, error));
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(DriverDescription, ValuesAreCheckedByTypeAndRange) {
    DriverDesc d;
    std::string error;
    ASSERT_TRUE(ParseDriverDesc(kDesc, "demo.toml", d, error)) << error;
    // `text` has two uses: for a good value it is the text the driver is handed, for a refused one
    // the start of the error.
    struct Case { const char* setting; SettingValue value; bool good; std::string text; uint64_t number; };
    const Case cases[] = {
        {"port", int64_t(1502), true, "1502", 1502},
        {"port", int64_t(65535), true, "65535", 65535},
        {"port", int64_t(65536), false, "port must be a whole number from 0 to 65535", 0},
        {"port", int64_t(-1), false, "port must be a whole number from 0 to 65535", 0},
        {"port", std::string("502"), false, "port must be a whole number", 0},
        {"offset", int64_t(-100), true, "-100", uint64_t(int64_t(-100))},
        {"offset", int64_t(101), false, "offset must be a whole number from -100 to 100", 0},
        {"rs485", true, true, "true", 1},
        {"rs485", int64_t(1), false, "rs485 must be true or false", 0},
        {"peer", std::string("10.0.0.7"), true, "10.0.0.7", 0x0700000A},
        {"peer", std::string("10.0.0.256"), false, "peer must be a dotted IPv4", 0},
        {"device", std::string("/dev/ttyUSB0"), true, "/dev/ttyUSB0", 0},
        {"device", std::string("a\nb"), false, "device must be a text of at most 1024 bytes on one line", 0},
        {"device", std::string(1025, 'x'), false, "device must be a text", 0},
        {"retries", int64_t(9), true, "9", 9},
        {"retries", int64_t(10), false, "retries must be a whole number from 0 to 9", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string text, why;
        uint64_t number = 0;
        // The result of Find is dereferenced unchecked, so each row must name a setting of kDesc.
        const bool ok = CheckSetting(*d.Find(c.setting), c.value, text, number, why);
        EXPECT_EQ(ok, c.good);
        if (c.good) {
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(number, c.number);
        } else {
            EXPECT_EQ(why.rfind(c.text, 0), 0u) << why;
        }
    }
}

TEST(DriverDescription, ComInfoValuesAreShownAsTomlValues) {
    DriverDesc d;
    std::string error;
    ASSERT_TRUE(ParseDriverDesc(kDesc, "demo.toml", d, error)) << error;
    // Values are little-endian: DE 05 is 0x05DE, or 1502. The single byte 0x9C is 156 unsigned,
    // and 156 - 256 = -100 as the signed setting it belongs to.
    uint8_t ci[60] = {};
    ci[22] = 0xDE;
    ci[23] = 0x05;
    ci[45] = 0x9C;   // -100
    ci[28] = 1;
    ci[30] = 192, ci[31] = 168, ci[32] = 1, ci[33] = 10;
    EXPECT_EQ(SettingFromComInfo(*d.Find("port"), ci), "1502");
    EXPECT_EQ(SettingFromComInfo(*d.Find("offset"), ci), "-100");
    EXPECT_EQ(SettingFromComInfo(*d.Find("rs485"), ci), "true");
    EXPECT_EQ(SettingFromComInfo(*d.Find("peer"), ci), "\"192.168.1.10\"");
    EXPECT_EQ(TomlString("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
}

}  // namespace
}  // namespace zuldrv
