/*
 * Checks the JSON side of reporting: how a string is quoted, and which progress events reach the
 * output stream. The throttling test writes to a captured stream and drives the reporter with its
 * own clock, so the timing is exact and nothing sleeps.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/hosttest.h"

using namespace qmtools;

namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndCleansBytesThatAreNotUtf8)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"内核", "\"内核\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

// Progress events come at most every 100 ms per panel, but the last one of an image always.
TEST(JsonReporter, ThrottlesProgressPerPanel)
{
    testing_host::CapturedStream captured;
    std::FILE* out = captured.get();
    ProgressPrinter::Clock::time_point now{};
    // The clock captures now by reference, so adding to now below moves the reporter's time.
    auto reporter = MakeJsonReporter(out, [&now] { return now; });
    for (int i = 0; i <= 10; ++i) {
        reporter->Progress("1-1", "kernel", "Download k:", i, 10);
        reporter->Progress("1-2", "kernel", "Download k:", i, 10);
        now += std::chrono::milliseconds(30);
    }
    const std::string lines = captured.Text();
    int first = 0, second = 0;
    // The ++pos steps past the start of a match; without it find would return the same one
    // forever.
    for (std::size_t pos = 0; (pos = lines.find("\"panel\":\"1-1\"", pos)) != std::string::npos; ++pos)
        ++first;
    for (std::size_t pos = 0; (pos = lines.find("\"panel\":\"1-2\"", pos)) != std::string::npos; ++pos)
        ++second;
    // Calls come 30 ms apart, so i = 4 and i = 8 are the first at least 100 ms after the event
    // before; i = 10 comes only 60 ms later but completes the image.
    EXPECT_EQ(first, 4) << lines;  // 0, 120 ms, 240 ms, and the last
    EXPECT_EQ(second, first);
    EXPECT_NE(lines.find("{\"event\":\"progress\",\"panel\":\"1-1\",\"image\":\"kernel\",\"position\":10,\"total\":10,"
                         "\"percent\":100.000}"),
              std::string::npos)
        << lines;
}

}  // namespace
