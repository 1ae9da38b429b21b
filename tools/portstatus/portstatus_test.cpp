/*
 * Feeds CounterWords two lines of bare words, numbers, an address, a quoted text with a space and
 * stray equals signs, and checks which become keys and with what type.
 */
#include "portstatus.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(CounterWords, KeyValueWordsNumbersStayNumbers) {
    std::istringstream in("link up=1 connects=12 last=\"connection refused\" peer=10.0.0.7:502\n"
                          "noise words=3 = =x count=-4\n");
    const auto j = zulctl::CounterWords(in);
    EXPECT_EQ(j["up"], 1);
    EXPECT_EQ(j["connects"], 12);
    EXPECT_EQ(j["last"], "connection refused");
    EXPECT_EQ(j["peer"], "10.0.0.7:502");
    EXPECT_EQ(j["words"], 3);
    EXPECT_EQ(j["count"], -4);
    EXPECT_FALSE(j.contains("link"));
    EXPECT_FALSE(j.contains("noise"));
}

}  // namespace
