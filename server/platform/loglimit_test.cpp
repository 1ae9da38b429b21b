/*
 * Captures standard output and counts how often a marker occurs in it, with the limit on and with
 * it off.
 */
#include "loglimit.h"

#include "arch.h"

#include <gtest/gtest.h>

namespace zul {
namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

TEST(LogLimit, AFloodOfOneMessageCostsAFewLinesOthersStillPass) {
    EnableLogLimit(true);
    ::testing::internal::CaptureStdout();
    // All 1000 calls share one literal, so they draw on one budget: 5 are printed and 995 held. A
    // summary would contain the marker too, but none is due within the 10 s window.
    for (int i = 0; i < 1000; ++i) ZulLog("*ZUL*flood %d\r\n", i);
    ZulLog("*ZUL*other\r\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EnableLogLimit(false);
    EXPECT_EQ(Count(out, "*ZUL*flood"), size_t(kLogLinesPerWindow));
    EXPECT_EQ(Count(out, "*ZUL*other"), 1u);
}

TEST(LogLimit, OffEveryLinePasses) {
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) ZulLog("*ZUL*each %d\r\n", i);
    EXPECT_EQ(Count(::testing::internal::GetCapturedStdout(), "*ZUL*each"), 20u);
}

}  // namespace
}  // namespace zul
