/*
 * Checks zulweb's configuration parser, its trend ring and its parser for write bodies, largely
 * from tables of cases. Configurations are passed as text, so no file is read and "t.toml" is just
 * the name that shows up in errors. A row for a refusal holds a fragment of the expected message,
 * so the wording around it can change without breaking the test. The loops print the failing row's
 * input or title.
 */
#include "body.h"
#include "console.h"
#include "webconfig.h"

#include <gtest/gtest.h>

namespace zulweb {
namespace {

// Goes after zulweb's own keys: in TOML a plain key below a [[tag]] header belongs to that table,
// so a dir placed there would be missing at the top level.
const char* const kTag = "[[tag]]\nname = \"a\"\nregister = \"1:2:word:0\"\nwritable = true\n";

TEST(WebConfig, DefaultsAndOwnKeys) {
    std::string err;
    auto c = ParseWebConfig(std::string("dir = \"/v/com_1\"\n") + kTag, "t.toml", err);
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(c->listen, "127.0.0.1:8080");
    EXPECT_TRUE(c->Loopback());
    EXPECT_FALSE(c->Tls());
    EXPECT_EQ(c->trendPoints, 120);
    EXPECT_EQ(c->trendEveryMs, 1000);
    EXPECT_EQ(c->eventMs, 100);
    ASSERT_EQ(c->tags.size(), 1u);
    EXPECT_TRUE(c->tags[0].writable);

    c = ParseWebConfig("dir = \"/d\"\nlisten = \"0.0.0.0:443\"\nusers = \"/etc/zulweb/users\"\ntlsCert = \"c.pem\"\n"
                       "tlsKey = \"k.pem\"\ntrendPoints = 50\ntrendEveryMs = 0\neventMs = 0\nfifo = \"gui\"\nsrw = \"/tmp/srw0.dat\"\nsegment = 2\n",
                       "t.toml", err);
    ASSERT_TRUE(c) << err;
    EXPECT_FALSE(c->Loopback());
    EXPECT_TRUE(c->Tls());
    EXPECT_EQ(c->trendPoints, 50);
    EXPECT_EQ(c->trendEveryMs, 0);
    EXPECT_EQ(c->eventMs, 0);
    EXPECT_EQ(c->fifo, zulctl::Client::Fifo::gui);
    EXPECT_TRUE(c->tags.empty()) << "no tags: the project's registers";

    // Older configurations sized civetweb's workers: still read, whatever maxStreams says.
    c = ParseWebConfig("dir = \"/d\"\nthreads = 10\nmaxStreams = 8\n", "t.toml", err);
    // Each key is held only to its own range, 4 to 1000 for threads and 1 to 1000 for maxStreams;
    // the two are not compared.
    EXPECT_TRUE(c) << err;
}

// Points as (ms, value) pairs, oldest first.
std::vector<std::pair<uint64_t, double>> Points(const TrendRing& r) {
    std::vector<std::pair<uint64_t, double>> out;
    r.ForEach([&](uint64_t ms, double v) { out.emplace_back(ms, v); });
    return out;
}

TEST(TrendRing, KeepsTheNewestChangeOfEachIntervalUpToItsCapacity) {
    using P = std::vector<std::pair<uint64_t, double>>;
    const uint64_t t0 = 1765929600000;   // a Unix time in ms, a whole second
    struct Case { const char* what; int everyMs; size_t capacity; std::vector<std::pair<uint64_t, double>> adds; P expect; };
    // In the second row t0, t0 + 100 and t0 + 999 fall in one second, so only the last of them, 3,
    // stays, and t0 + 1000 opens the next. Fifty days are 4,320,000,000 ms, just more than the
    // 4,294,967,296 values of 32 bits. The last row expects double(0.1f), which differs from the
    // double 0.1.
    const Case cases[] = {
        {"every change", 0, 3, {{t0, 1}, {t0 + 100, 2}}, {{t0, 1}, {t0 + 100, 2}}},
        {"one per second, the newest", 1000, 3, {{t0, 1}, {t0 + 100, 2}, {t0 + 999, 3}, {t0 + 1000, 4}},
         {{t0 + 999, 3}, {t0 + 1000, 4}}},
        {"the oldest goes", 0, 2, {{t0, 1}, {t0 + 1, 2}, {t0 + 2, 3}}, {{t0 + 1, 2}, {t0 + 2, 3}}},
        {"50 days later it starts over", 0, 3, {{t0, 1}, {t0 + 50ull * 86400000, 2}}, {{t0 + 50ull * 86400000, 2}}},
        {"a clock set back starts over", 0, 3, {{t0, 1}, {t0 - 5, 2}}, {{t0 - 5, 2}}},
        {"values as floats", 0, 3, {{t0, 0.1}}, {{t0, double(0.1f)}}},
    };
    for (const Case& c : cases) {
        TrendRing r;
        // Capacity and interval go in with each Add; the ring itself is made without them.
        for (const auto& [ms, v] : c.adds) r.Add(ms, v, c.capacity, c.everyMs);
        EXPECT_EQ(Points(r), c.expect) << c.what;
    }
}

TEST(WebConfig, BadConfigsSayWhatIsWrong) {
    struct Case { std::string text; const char* says; };
    // Apart from its one fault, a row must pass whatever is checked earlier, or another message
    // comes first: the srw row has a dir and keeps the default loopback address, so it gets as far
    // as the segment rule.
    const Case cases[] = {
        {"listen = \"127.0.0.1:1\"\n", "dir"},
        {"dir = \"/d\"\nlisten = \"0.0.0.0:8080\"\n", "needs a users file"},
        {"dir = \"/d\"\nlisten = \"localhost:8080\"\n", "IPv4"},
        {"dir = \"/d\"\nlisten = \"127.0.0.1:0\"\n", "IPv4"},
        {"dir = \"/d\"\nlisten = \"127.0.0.1:99999\"\n", "IPv4"},
        {"dir = \"/d\"\nlisten = \"127.0.0.1\"\n", "IPv4"},
        {"dir = \"/d\"\ntlsCert = \"c.pem\"\n", "go together"},
        {"dir = \"/d\"\ntrendPoints = 1\n", "trendPoints must be a whole number from 2"},
        {"dir = \"/d\"\ntrendPoints = \"many\"\n", "trendPoints must be a whole number"},
        {"dir = 5\n", "dir must be a string"},
        {"dir = \"/d\"\nsrw = \"/tmp/srw0.dat\"\n", "segment"},
        {"dir = \"/d\"\nfifo = \"x\"\n", "fifo"},
        {"dir = \"/d\"\nbroker = \"x\"\n", "unknown key \"broker\""},
        {"dir = \"/d\"\n[[tag]]\nname = \"a\"\n", "needs a register"},
        {"dir = \"/d\"\n[[tag]]\nname = \"a\"\nregister = \"1:2:word:0\"\ncolour = 1\n", "unknown tag key"},
        {"dir = \"/d\"\n[[tag]]\nname = \"a\"\nregister = \"1:2:word:0\"\n[[tag]]\nname = \"a\"\nregister = \"1:2:word:1\"\n", "named twice"},
        {"dir = [\n", "t.toml:"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(ParseWebConfig(c.text, "t.toml", err)) << c.text;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.text << " -> " << err;
    }
}

TEST(WriteBody, ValuesAndRefusals) {
    struct Case { const char* body; std::vector<double> values; const char* says; };
    // A number too large for a double, 1e400, and a byte that is not valid UTF-8 both count as not
    // JSON. Among strings, "0x1F" is taken as 31 while the decimal "12" is refused.
    const Case cases[] = {
        {R"({"value": 5})", {5}, nullptr},
        {R"({"value": -1.5})", {-1.5}, nullptr},
        {R"({"value": [1, 2, 3]})", {1, 2, 3}, nullptr},
        {R"({"value": true})", {1}, nullptr},
        {R"({"value": "0x1F"})", {31}, nullptr},
        {R"( {"value":[false,true]} )", {0, 1}, nullptr},
        {R"({"value": 1e400})", {}, "not JSON"},
        {R"({"value": "12"})", {}, ""},
        {R"({"value": null})", {}, ""},
        {R"({"value": {"a": 1}})", {}, ""},
        {R"({"value": [[1]]})", {}, "array of them"},
        {R"({"value": 1, "other": 2})", {}, "nothing else"},
        {R"({"val": 1})", {}, "nothing else"},
        {R"([1])", {}, "object"},
        {R"({"value": 1)", {}, "not JSON"},
        {"", {}, "not JSON"},
        {"{\"value\": \"\xff\"}", {}, "not JSON"},
    };
    for (const auto& c : cases) {
        std::string err;
        auto v = ParseWriteBody(c.body, err);
        if (!c.says) {
            // ASSERT leaves the test here, so an empty v is not dereferenced below.
            ASSERT_TRUE(v) << c.body << ": " << err;
            std::vector<double> got;
            for (const auto& n : *v) got.push_back(n.value);
            EXPECT_EQ(got, c.values) << c.body;
        } else {
            EXPECT_FALSE(v) << c.body;
            EXPECT_NE(err.find(c.says), std::string::npos) << c.body << " -> " << err;
        }
    }
    std::string err;
    // One byte over the limit, and all blanks, which hold no JSON value either: looking for
    // "larger" proves that the size was the reason.
    EXPECT_FALSE(ParseWriteBody(std::string(kMaxBodyBytes + 1, ' '), err));
    EXPECT_NE(err.find("larger"), std::string::npos);
    EXPECT_FALSE(ParseWriteBody(std::string(100000, '[') + std::string(100000, ']'), err)) << "deep nesting is refused, not a crash";
}

}  // namespace
}  // namespace zulweb
