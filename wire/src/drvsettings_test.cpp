/*
 * Pins down the text format of the driver settings file, one `segment name=value` per line. One
 * test parses a good text, formats the result and parses it again; the other feeds one bad text at
 * a time and checks the reported line and that the caller's list survives.
 */
#include <zul/drvsettings.h>

#include <gtest/gtest.h>

namespace zul {
namespace {

TEST(DriverSettingsFile, GoodFilesReadAndWriteBackTheSame) {
    // The first `=` ends the name, so `a b = c` keeps its spaces and second `=`. An empty value is
    // accepted, and 65535 is the highest segment, as 65536 is refused below.
    const std::string text = "# comment\n\n0 name=modbus\n0 tcpPort=1502\n12 path=a b = c\n65535 x=\n";
    std::vector<DriverSetting> s;
    std::string error;
    ASSERT_TRUE(ParseDriverSettings(text, s, error)) << error;
    const std::vector<DriverSetting> want = {
        {0, "name", "modbus"}, {0, "tcpPort", "1502"}, {12, "path", "a b = c"}, {65535, "x", ""}};
    EXPECT_EQ(s, want);
    std::vector<DriverSetting> again;
    ASSERT_TRUE(ParseDriverSettings(FormatDriverSettings(s), again, error)) << error;
    EXPECT_EQ(again, want);
    EXPECT_EQ(DriverSettingsPath("/p/vavov.bin"), "/p/vavov.bin.driver");
}

TEST(DriverSettingsFile, BadLinesAreRefusedByLine) {
    struct Case { std::string text; const char* error; };
    const Case cases[] = {
        {"0 name\n", "line 1: expected"},
        {"name=x\n", "line 1: expected"},
        {"\n65536 a=b\n", "line 2: the segment"},
        {"-1 a=b\n", "line 1: the segment"},
        {"1x a=b\n", "line 1: the segment"},
        {" a=b\n", "line 1: the segment"},
        {"0 =b\n", "line 1: a setting's name"},
        {"0 9a=b\n", "line 1: a setting's name"},
        {"0 a-b=c\n", "line 1: a setting's name"},
        {"0 " + std::string(65, 'n') + "=c\n", "line 1: a setting's name"},
        {"0 a=b\tc\n", "line 1: a setting's value"},
        {"0 a=b\r\n", "line 1: a setting's value"},
        {"0 a=" + std::string(1025, 'v') + "\n", "line 1: a setting's value"},
        {std::string(kDriverSettingsFileMax + 1, '#'), "larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::vector<DriverSetting> s = {{1, "kept", "x"}};
        std::string error;
        EXPECT_FALSE(ParseDriverSettings(c.text, s, error));
        // `rfind` from position 0 matches only at the start, so the rest of the message may change
        // freely.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(s.size(), 1u);   // untouched
    }
}

}  // namespace
}  // namespace zul
