// zulweb end to end: a real zul with the simulated PLC, the zulweb program,
// and plain HTTP requests and event streams from the test.
#include "auth.h"
#include "webharness.h"
#include "zulclient.h"
#include "zulharness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>
#include <thread>

namespace zulweb {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Headers;
using testing::Http;
using testing::HttpReply;

using zulmqtt::testing::kTestProject;
using zulmqtt::testing::kTestTags;

// Holds no CSRF token. Login posts work with these headers alone, while a tag write sent with them
// is refused with 403.
const Headers kJson = {{"Content-Type", "application/json"}};

// The `false` turns exceptions off: text that is not JSON gives a discarded value. Test
// is_discarded() before value(), which throws on anything that is not an object.
json Parse(const std::string& s) { return json::parse(s, nullptr, false); }

// A zul on the simulated PLC, shared by the tests of a suite.
class WebTest : public ::testing::Test {
protected:
    // gtest runs this once, before the suite's first test. A failed start is only printed here;
    // the Alive() check in SetUp then fails each test.
    static void SetUpTestSuite() {
        zul_ = new zulctl::ZulHarness(ZUL_BIN_DIR, ZUL_LIB_DIR);
        std::string err;
        if (!zul_->Start(zulctl::PortDescription(5, kTestProject), err)) std::fprintf(stderr, "zul: %s\n", err.c_str());
    }
    static void TearDownTestSuite() {
        delete zul_;
        zul_ = nullptr;
    }
    // The zul outlives a test, so a fault mode left in its control must be cleared before the next
    // test relies on good answers.
    void SetUp() override {
        ASSERT_TRUE(zul_->Alive()) << zul_->LogTail();
        zul_->Control("");
    }
    // Runs before the fixture's members are destroyed, so `web` still has its log to print. The
    // control is cleared here too, because a failed ASSERT can leave a test while a fault is
    // switched on.
    void TearDown() override {
        zul_->Control("");
        if (HasFailure()) std::fprintf(stderr, "---- zulweb\n%s\n---- zul\n%s\n", web.LogTail().c_str(), zul_->LogTail(1500).c_str());
    }

    // `extra` holds whole lines, each ended by a newline, and goes before the tags: in TOML a key
    // that follows a table header belongs to that table and no longer to the top level.
    std::string BaseConfig(const std::string& extra = {}) const {
        return "dir = \"" + zul_->dataDir().string() + "\"\nlog = \"" + zul_->log().string() + "\"\nsrw = \"" +
               zul_->srwFile().string() + "\"\nsegment = 0\nwriteTimeoutMs = 3000\n" + extra + kTestTags;
    }
    // ASSERT needs a void function and returns only from this one: a failed start is recorded, but
    // the calling test's next lines still run.
    void StartWeb(const std::string& extra = {}) {
        std::string err;
        ASSERT_TRUE(web.Start(BaseConfig(extra), err)) << err;
    }
    HttpReply Get(const std::string& path, const Headers& h = {}) { return Http(web.port(), "GET", path, {}, h); }
    // Headers passed in replace the default instead of adding to it, so a caller with its own must
    // name the Content-Type again.
    HttpReply Post(const std::string& path, const std::string& body, Headers h = kJson) {
        return Http(web.port(), "POST", path, body, h);
    }
    // The local CSRF token of a console without login.
    std::string Csrf() { return Parse(Get("/api/session").body).value("csrf", ""); }
    // Makes two requests, one for the token and one for the write. It sends no cookie, so it suits
    // a console without login; with users configured, take the headers from LoggedIn::Write.
    HttpReply Write(const std::string& tag, const std::string& body) {
        return Post("/api/tags/" + tag, body, {{"Content-Type", "application/json"}, {"X-CSRF-Token", Csrf()}});
    }
    // Waits until the tag answers `test`.
    json WaitTag(const std::string& name, const std::function<bool(const json&)>& test, std::chrono::milliseconds limit = 10s) {
        // Declared outside the lambda so that the newest reply survives the polling, whether or
        // not it passed `test`.
        json last;
        // The outcome of the wait is dropped: after `limit` the caller gets the last reply as it
        // is. Where the condition matters, check the returned value, as the tests do with `value`
        // or `statusText`.
        zulctl::Eventually([&] {
            last = Parse(Get("/api/tags/" + name).body);
            // The discarded check must come first, since predicates such as Ok call value(), which
            // throws on a discarded reply.
            return !last.is_discarded() && test(last);
        }, limit);
        return last;
    }
    // Reads the register through zul's own client and not through zulweb, so a write is checked
    // independently of what zulweb reports. The bytes come raw, two for each word with the low one
    // first. `reg` must be a valid register name.
    std::vector<uint8_t> ReadPlc(const char* reg) {
        zulctl::Client cl(zul_->dataDir().string());
        std::string err;
        auto r = zulctl::ParseRegister(reg, err);
        // The lease is a local, so it lives until after the read that uses its number. The event
        // stream test takes 901, a number apart from this one.
        auto lease = zulctl::FilenoLease::Take(zul_->dataDir().string(), 900, false, err);
        auto rep = cl.Read(*r, lease->number(), 5s, err);
        // A failed read gives an empty vector. It equals none of the expected byte lists, so the
        // comparison in the test fails.
        return rep ? rep->values : std::vector<uint8_t>{};
    }

    // One PLC serves the whole suite, so register values written by one test are still there in
    // the next. A test that compares `data` should write it first.
    static zulctl::ZulHarness* zul_;
    // gtest builds a new fixture for each test, so each has its own zulweb process. Constructing
    // it does not start it: StartWeb does, once a test has put files such as users or certificates
    // into dir().
    testing::WebProcess web{ZUL_BIN_DIR};
};

zulctl::ZulHarness* WebTest::zul_ = nullptr;

// The defaults are the failing side: a reply without `status` counts as -1 and one without `stale`
// as stale, so an error object does not pass as a good value.
auto Ok = [](const json& t) { return t.value("status", -1) == 1 && !t.value("stale", true); };

// Waits twice for the counter: the first value only has to be good, the second also has to differ
// from it, which shows that zulweb keeps polling.
TEST_F(WebTest, TagsShowValuesStatusAndTimeAndFollowThePlc) {
    StartWeb();
    const json first = WaitTag("live/counter", Ok);
    ASSERT_EQ(first.value("statusText", ""), "ok") << first;
    const json next = WaitTag("live/counter", [&](const json& t) { return Ok(t) && t["value"] != first["value"]; });
    EXPECT_NE(next["value"], first["value"]) << "the counter of the PLC moves on";
    // zulweb runs on the same machine, so both times come from one clock. The 10 s of tolerance
    // leaves room for polling and slow runs.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::abs(now - next.value("ts", int64_t(0))), 10000) << "ts is the value's time in unix ms";

    const HttpReply all = Get("/api/tags");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.Header("content-type"), "application/json");
    const json list = Parse(all.body);
    ASSERT_TRUE(list.is_array()) << all.body;
    std::vector<std::string> names;
    for (const auto& t : list) {
        names.push_back(t.value("name", ""));
        for (const char* key : {"name", "value", "status", "statusText", "ts", "stale", "writable", "register"})
            EXPECT_TRUE(t.contains(key)) << key << " in " << t;
    }
    // Comparing vectors pins the order of the list as well as the names in it.
    EXPECT_EQ(names, (std::vector<std::string>{"live/counter", "live/ramp", "data", "setpoint"}));
    // Expects the PLC's untouched registers. This holds because the test is defined first in the
    // suite: those after it write `data` on the same PLC.
    EXPECT_EQ(WaitTag("data", Ok)["value"], json::array({0, 0}));

    // One trend point a second (trendEveryMs), the counter's newest value in it.
    HttpReply trend;
    // Two points at one a second take more than a second to gather, hence the polling. The status
    // is tested before the body is looked into, so an error reply just means another try.
    EXPECT_TRUE(zulctl::Eventually([&] {
        trend = Get("/api/trend/live/counter");
        return trend.status == 200 && Parse(trend.body)["points"].size() >= 2u;
    }, 5s)) << trend.status << " " << trend.body;
}

// Changes a register through zul's client, so zulweb can learn of it only by polling the PLC and
// has to pass it on without a request from the browser.
TEST_F(WebTest, TheEventStreamSendsASnapshotThenChanges) {
    StartWeb();
    WaitTag("data", Ok);
    testing::EventStream es;
    ASSERT_TRUE(es.Open(web.port())) << es.status();
    // The snapshot has to be the first event, so it is read before anything is changed.
    auto snap = es.Next(5s);
    ASSERT_TRUE(snap);
    const json s = Parse(*snap);
    EXPECT_TRUE(s.value("snapshot", false));
    EXPECT_EQ(s["tags"].size(), 4u);
    // A value changed on the PLC behind zulweb's back comes as an event.
    zulctl::Client cl(zul_->dataDir().string());
    std::string err;
    auto lease = zulctl::FilenoLease::Take(zul_->dataDir().string(), 901, false, err);
    // Two words, low byte first: 7, 0 and 8, 0 are the 7 and 8 that the loop below looks for in
    // `data`.
    ASSERT_TRUE(cl.Write(*zulctl::ParseRegister("1:2:word:100:2", err), lease->number(), {7, 0, 8, 0}, 5s, err)) << err;
    bool seen = false;
    // Other tags, such as the moving counter, send events too, so the change need not be in the
    // next one. Up to 100 events are searched, and a silence of 5 s ends the test.
    for (int i = 0; i < 100 && !seen; ++i) {
        auto ev = es.Next(5s);
        ASSERT_TRUE(ev);
        const json e = Parse(*ev);
        for (const auto& t : e["tags"]) seen = seen || (t["name"] == "data" && t["value"] == json::array({7, 8}));
    }
    EXPECT_TRUE(seen);
}

// Checks a write from both ends: the HTTP reply, and the bytes that ReadPlc finds in the register
// afterwards.
TEST_F(WebTest, WritesReachThePlcAndAnswerEachResult) {
    StartWeb();
    WaitTag("data", Ok);
    HttpReply r = Write("data", R"({"value": [1234, -42]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"result":1,"text":"done"})");
    // 1234 is 0x04D2, stored low byte first as D2 04. -42 is 65536 - 42 = 65494 = 0xFFD6 in two's
    // complement, stored as D6 FF.
    EXPECT_EQ(ReadPlc("1:2:word:100:2"), (std::vector<uint8_t>{0xD2, 0x04, 0xD6, 0xFF}));
    r = Write("setpoint", R"({"value": 12.5})");   // scaled back: 125 in the PLC
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ReadPlc("1:2:word:110"), (std::vector<uint8_t>{125, 0}));
    // The value on display comes from polling, so it follows the write with a delay. Seeing 12.5
    // again shows the scaling works both ways: 12.5 to 125 and back.
    EXPECT_EQ(WaitTag("setpoint", [](const json& t) { return t["value"] == 12.5; })["value"], 12.5);

    struct Case { const char* control; int http; int result; const char* text; };
    // The result number of the driver reaches the client unchanged. The HTTP status only sorts it:
    // 504 for a time-out, 502 for the other failures.
    const Case cases[] = {
        {"timeout", 504, 2, "time-out"},
        {"fail", 502, 3, "device failure"},
        {"code=130", 502, 130, "code 130"},   // a result of the driver's own range
    };
    for (const auto& c : cases) {
        // The mode stays set until the next Control call, so each round replaces the one before
        // it.
        zul_->Control(c.control);
        r = Write("data", R"({"value": [1, 2]})");
        EXPECT_EQ(r.status, c.http) << c.control;
        // Compares parsed objects, so the order of keys does not matter, but a key beyond these
        // two fails the test.
        EXPECT_EQ(Parse(r.body), json({{"result", c.result}, {"text", c.text}})) << c.control << ": " << r.body;
    }
    // A station that times out shows it on its values.
    zul_->Control("timeout");
    // Reads that time out carry the same number, 2, as the timed-out write above.
    const json t = WaitTag("live/counter", [](const json& t) { return t.value("status", 0) == 2; });
    EXPECT_EQ(t.value("statusText", ""), "time-out") << t;
    const json h = Parse(Get("/api/health").body);
    // Only a lower bound: how many requests have timed out by now depends on the timing of the
    // polls.
    EXPECT_GE(h["stations"][0]["timeouts"].get<int>(), 1) << h;
    zul_->Control("");
    // Shows that the time-out status goes away once the station answers again.
    WaitTag("live/counter", Ok);
}

// Each request is meant to be turned down for one reason, and the status and text show which check
// did it. The register is read once at the end to show that none of them got through.
TEST_F(WebTest, BadRequestsGetAClearErrorAndWriteNothing) {
    // The small limit is for the end of the test, where a third stream has to be refused.
    StartWeb("maxStreams = 2\n");
    WaitTag("data", Ok);
    // Puts a known value into the register. No request below sends [5, 6], so finding it at the
    // end proves that nothing was written in between.
    ASSERT_EQ(Write("data", R"({"value": [5, 6]})").status, 200);
    const std::string csrf = Csrf();
    const Headers good = {{"Content-Type", "application/json"}, {"X-CSRF-Token", csrf}};
    // `what` names the case in failure messages; `says` is a piece of text the error body must
    // contain.
    struct Case {
        const char* what;
        const char* method;
        std::string path, body;
        Headers headers;
        int status;
        const char* says;
    };
    // Some values sit right at a limit. 6553.6 for the setpoint is 65536 in the PLC, one more than
    // 16 bits hold. The wrong token differs from the right one in its first character only. The
    // huge body is two bytes long and only claims 100000000, so the refusal has to come from the
    // header.
    const Case cases[] = {
        {"unknown tag", "POST", "/api/tags/nosuch", R"({"value": 1})", good, 404, "no tag"},
        {"unknown tag read", "GET", "/api/tags/nosuch", "", {}, 404, "no tag"},
        {"read-only tag", "POST", "/api/tags/live/counter", R"({"value": 1})", good, 403, "not writable"},
        {"not JSON", "POST", "/api/tags/data", "{value: 1", good, 400, "not JSON"},
        {"other keys", "POST", "/api/tags/data", R"({"value": [1,2], "x": 1})", good, 400, "nothing else"},
        {"not a number", "POST", "/api/tags/data", R"({"value": ["one", 2]})", good, 400, "nothing written"},
        {"nested", "POST", "/api/tags/data", R"({"value": [[1], 2]})", good, 400, "array of them"},
        {"wrong count", "POST", "/api/tags/data", R"({"value": [1, 2, 3]})", good, 422, "nothing written"},
        {"too large", "POST", "/api/tags/setpoint", R"({"value": 6553.6})", good, 422, "nothing written"},
        {"no CSRF token", "POST", "/api/tags/data", R"({"value": [1, 2]})", kJson, 403, "CSRF"},
        {"wrong CSRF token", "POST", "/api/tags/data", R"({"value": [1, 2]})",
         {{"Content-Type", "application/json"}, {"X-CSRF-Token", (csrf[0] == '0' ? "1" : "0") + csrf.substr(1)}}, 403, "CSRF"},
        {"form post", "POST", "/api/tags/data", "value=1", {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-CSRF-Token", csrf}}, 415, "JSON"},
        {"other site", "POST", "/api/tags/data", R"({"value": [1, 2]})",
         {{"Content-Type", "application/json"}, {"X-CSRF-Token", csrf}, {"Origin", "http://evil.example"}}, 403, "another site"},
        {"huge body", "POST", "/api/tags/data", "{}", {{"Content-Type", "application/json"}, {"X-CSRF-Token", csrf}, {"Content-Length", "100000000"}}, 413, "larger"},
        {"unknown API", "GET", "/api/nosuch", "", {}, 404, "no such API"},
        {"wrong method", "DELETE", "/api/tags", "", {}, 405, "use GET"},
        {"rebinding host", "GET", "/api/tags", "", {{"Host", "evil.example:80"}}, 421, "127.0.0.1"},
        {"traversal", "GET", "/javascript/../../../etc/passwd", "", {}, 404, "no such"},
        {"encoded traversal", "GET", "/javascript/chart.js/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "", {}, 404, "no such"},
        {"not a script", "GET", "/javascript/chart.js", "", {}, 404, "no such"},
        {"unknown page", "GET", "/nosuch.html", "", {}, 404, "no such page"},
        {"login without users", "POST", "/api/login", R"({"user":"a","password":"b"})", kJson, 404, "no login"},
    };
    for (const auto& c : cases) {
        Headers h = c.headers;
        const HttpReply r = Http(web.port(), c.method, c.path, c.body, h);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // Errors are JSON for page and script paths too, not just under /api/.
        EXPECT_EQ(r.Header("content-type"), "application/json") << c.what;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.what << ": " << r.body;
    }
    EXPECT_EQ(ReadPlc("1:2:word:100:2"), (std::vector<uint8_t>{5, 0, 6, 0})) << "no bad request wrote anything";
    // The counterpart of the refused script paths above: a proper file below the same prefix is
    // served, so those 404s are not due to a missing folder.
    EXPECT_EQ(Get("/javascript/chart.js/chart.min.js").status, 200) << "Debian's Chart.js is served";

    // Event streams beyond maxStreams are refused, the others go on.
    testing::EventStream a, b, c;
    // `a` and `b` take up both places and stay open to the end of the test, so the refusal of `c`
    // is due to the limit.
    ASSERT_TRUE(a.Open(web.port()));
    ASSERT_TRUE(b.Open(web.port()));
    EXPECT_FALSE(c.Open(web.port()));
    EXPECT_EQ(c.status(), 503);
    // Read only after `c` was turned away, to show that the refusal left the open streams working.
    EXPECT_TRUE(a.Next(5s));
}

// Ties up zulweb with clients that stall while sending and one that stalls while reading, then
// times ordinary requests alongside them.
TEST_F(WebTest, SlowClientsAndManyConnectionsDoNotBlockOthers) {
    StartWeb();
    WaitTag("data", Ok);
    // 200 connections that send half a request and then nothing.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = zulmqtt::testing::ConnectLocal(web.port());
        ASSERT_GE(fd, 0);
        // The 26 bytes end inside the name of the second line, so zulweb has to keep waiting for
        // the rest of the head. MSG_NOSIGNAL makes a closed peer an error return; without it
        // SIGPIPE would end the test program.
        ASSERT_EQ(::send(fd, "GET /api/tags HTTP/1.1\r\nHo", 26, MSG_NOSIGNAL), 26);
        idle.push_back(fd);
    }
    // A stream that never reads.
    testing::EventStream deaf;
    // Next() is not called on this stream, so whatever zulweb sends after the opening stays
    // unread.
    ASSERT_TRUE(deaf.Open(web.port()));
    // Answered well before the idle ones time out (10 s).
    const auto start = std::chrono::steady_clock::now();
    const HttpReply r = Http(web.port(), "GET", "/api/tags", {}, {}, 5s);
    EXPECT_EQ(r.status, 200);
    // Write sends two requests, so a read, a token and a write to the PLC all have to fit into the
    // 5 s checked below.
    EXPECT_EQ(Write("data", R"({"value": [9, 9]})").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(web.Alive());
}

// zulweb serves 1,000 connections at most: one more is closed at once, so a
// flood cannot use up its descriptors, and those it has go on being served.
TEST_F(WebTest, ConnectionsBeyondTheCapAreClosedAndTheOthersServed) {
    // The test holds 1,000 sockets itself, so its own descriptor limit has to be raised first.
    // This comes before StartWeb because a child process inherits the limit.
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    // A process without privileges can raise its soft limit only up to the hard one, so a lower
    // hard limit makes the test impossible and not failed.
    if (rl.rlim_max < 1100) GTEST_SKIP() << "the descriptor limit (" << rl.rlim_max << ") is below 1,100";
    // The maximum keeps a soft limit that is already higher from being lowered.
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 1100);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    StartWeb();
    WaitTag("data", Ok);
    const int kept = zulmqtt::testing::ConnectLocal(web.port());   // first in: a request later
    ASSERT_GE(kept, 0);
    std::vector<int> idle{kept};
    // `kept` is already in the list and counts towards the 1,000, so the loop opens 999 more.
    while (idle.size() < 1000) {
        const int fd = zulmqtt::testing::ConnectLocal(web.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Connecting still succeeds, because the kernel completes the handshake before zulweb accepts.
    // The refusal shows only when reading.
    const int extra = zulmqtt::testing::ConnectLocal(web.port());
    ASSERT_GE(extra, 0);
    // Keeps the test from hanging: if zulweb left the connection open, recv would return -1 after
    // 5 s and the check would fail.
    timeval tv{5, 0};
    ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // 0 means the peer closed in an orderly way; a reset or a time-out would give -1.
    EXPECT_EQ(::recv(extra, &c, 1, 0), 0) << "the 1,001st connection is closed";
    ::close(extra);
    // "Connection: close" makes zulweb end the connection after its reply, which is how the read
    // loop below finds the end without parsing lengths.
    const std::string ask = "GET /api/tags/data HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(kept, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
    ::setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(kept, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    for (int fd : idle) ::close(fd);
    // Once they are gone, new connections are served again.
    EXPECT_TRUE(zulctl::Eventually([&] { return Get("/api/session").status == 200; }, 5s));
}

// Sends `request` on a connection of its own; all that comes back until zulweb closes it.
std::string Exchange(int port, const std::string& request) {
    // The request goes out in one send, so several requests in the string arrive back to back. No
    // connection or a short send gives an empty string.
    const int fd = zulmqtt::testing::ConnectLocal(port);
    if (fd < 0) return {};
    // If zulweb keeps the connection open, reading ends after 5 s of silence and what came so far
    // is returned. Requests should therefore make it close, or each call costs those 5 s.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Works on raw bytes through Exchange, so that status lines, the 100 reply and the closing of the
// connection can be checked, and so that malformed requests can be sent.
TEST_F(WebTest, RequestsOnOneConnectionHeadsAndMalformedRequests) {
    StartWeb();
    WaitTag("data", Ok);
    const std::string host = "Host: 127.0.0.1\r\n";
    // A head without its closing blank line, so that a case can append more headers. 17 is the
    // length of the body {"value": [1, 2]}. Content-Length must stay last: one case cuts off the
    // final four characters, "17" and the line end, to put in another number.
    const std::string write = "POST /api/tags/data HTTP/1.1\r\n" + host + "X-CSRF-Token: " + Csrf() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 17\r\n";
    // `replies` counts each status line, the interim 100 Continue included, so that exchange has
    // two.
    struct Case {
        const char* what;
        std::string request;
        std::vector<std::string> says;   // in this order
        size_t replies;                  // status lines
    };
    // Two cases depend on what is not answered. The pair of requests sent at once needs both
    // replies, with only the second asking to close. After the refused body, the GET that follows
    // in the same bytes must not be taken for a request, hence one reply.
    const Case cases[] = {
        {"kept alive", "GET /api/session HTTP/1.1\r\n" + host + "\r\nGET /api/tags/data HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         {"HTTP/1.1 200", "\"loginRequired\"", "HTTP/1.1 200", "\"name\":\"data\""}, 2},
        {"HEAD has no body", "HEAD /api/session HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", {"HTTP/1.1 200", "Content-Length: "}, 1},
        {"head too large", "GET /api/tags HTTP/1.1\r\n" + host + "X-Filler: " + std::string(9000, 'a') + "\r\n\r\n",
         {"HTTP/1.1 431", "Connection: close", "larger than 8192"}, 1},
        {"not HTTP", "HELLO THERE\r\n\r\n", {"HTTP/1.1 400", "Connection: close", "bad request"}, 1},
        {"asks before the body", write + "Expect: 100-continue\r\nConnection: close\r\n\r\n{\"value\": [1, 2]}",
         {"HTTP/1.1 100 Continue", "HTTP/1.1 200", R"({"result":1,"text":"done"})"}, 2},
        {"body too large, the rest unread", write.substr(0, write.size() - 4) + "999999\r\n\r\n{\"value\": [1, 2]}GET / HTTP/1.1\r\n\r\n",
         {"HTTP/1.1 413", "Connection: close", "larger than"}, 1},
    };
    for (const auto& c : cases) {
        const std::string out = Exchange(web.port(), c.request);
        size_t at = 0;
        for (const auto& s : c.says) {
            // Searches on from where the last text was found, which enforces the order. It starts
            // at that hit and not behind it, so two equal texts in a row would match the same
            // place.
            at = out.find(s, at);
            // Has to stop here: with npos as its start, the next find would fail too and blame the
            // wrong text.
            ASSERT_NE(at, std::string::npos) << c.what << ": no " << s << " in\n" << out;
        }
        EXPECT_EQ(Count(out, "HTTP/1.1 "), c.replies) << c.what << ":\n" << out;
        if (c.request.rfind("HEAD", 0) == 0) {
            // The reply does carry a Content-Length, so only its ending in the blank line shows
            // that no body was sent. The texts found above make sure that it has four characters
            // to cut.
            EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n") << "no body after the head:\n" << out;
        }
    }
}

TEST_F(WebTest, HealthShowsFlagsWatchdogDriverAndLog) {
    StartWeb();
    WaitTag("data", Ok);
    json h = Parse(Get("/api/health").body);
    ASSERT_FALSE(h.is_discarded());
    EXPECT_TRUE(h["zul"]["up"].get<bool>()) << h;
    // Checked while the station is fine, so that the flag seen set at the end of the test is a
    // change.
    EXPECT_FALSE(h["flags"]["timeout"].get<bool>()) << h;
    EXPECT_EQ(h["driver"]["state"], "loaded") << h;
    EXPECT_FALSE(h["log"]["lines"].empty()) << h;
    ASSERT_TRUE(h["watchdog"]["value"].is_number()) << h;
    // The watchdog moves on while zul runs (every 10 s).
    const auto first = h["watchdog"]["value"];
    // One step of the watchdog takes up to 10 s; the limit of 15 s leaves some margin. The value
    // has to differ and `advancing` has to be set in the same reply.
    EXPECT_TRUE(zulctl::Eventually([&] {
        h = Parse(Get("/api/health").body);
        return h["watchdog"]["value"] != first && h["watchdog"]["advancing"].get<bool>();
    }, 15s)) << h;
    // zul's own counters, from its stats file.
    EXPECT_GT(h["zul"]["counters"].value("cycles", 0), 0) << h;
    EXPECT_GT(h["zul"]["counters"].value("deviceDone", 0), 0) << h;
    // The time-out flag file of the port.
    zul_->Control("timeout");
    // A missing flag reads as null, which is not equal to true, so polling goes on.
    EXPECT_TRUE(zulctl::Eventually([&] { return Parse(Get("/api/health").body)["flags"]["timeout"] == true; }, 10s));
}

// Adds a user with `zulweb passwd`, the password on standard input.
void AddUser(const std::filesystem::path& users, const std::string& name, const std::string& role, const std::string& password) {
    // The password is an argument to printf and not its format, so a % in it is harmless. It
    // stands in single quotes for the shell, so it must not contain one; name, role and path are
    // not quoted at all.
    const std::string cmd = "printf '%s\\n' '" + password + "' | " + ZUL_BIN_DIR + "/zulweb passwd " + name + " --role " + role +
                            " --users " + users.string() + " >/dev/null";
    // The shell reports the status of the last command in a pipe, which is zulweb passwd.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// What a browser would keep of a login. Reading needs only the cookie; writing needs the token of
// the same session as well.
struct LoggedIn {
    std::string cookie, csrf;
    Headers Read() const { return {{"Cookie", cookie}}; }
    Headers Write() const { return {{"Cookie", cookie}, {"Content-Type", "application/json"}, {"X-CSRF-Token", csrf}}; }
};

TEST_F(WebTest, LoginRolesAndCsrfGuardTheConsole) {
    // dir() can be used before the process is started, so the users file is complete when zulweb
    // gets its path.
    const auto users = web.dir() / "users";
    AddUser(users, "olga", "operator", "op-secret");
    AddUser(users, "vic", "viewer", "view-secret");
    AddUser(users, "vic", "viewer", "view-secret2");   // changed, not added twice
    std::string err;
    auto list = LoadUsers(users.string(), err);
    ASSERT_TRUE(list) << err;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].hash.rfind("$y$", 0), 0u) << "yescrypt";
    StartWeb("users = \"" + users.string() + "\"\n");

    // The body is built with json so that names and passwords are escaped properly.
    auto login = [&](const std::string& user, const std::string& pw, const std::string& addr = {}) {
        Headers h = kJson;
        if (!addr.empty()) h.emplace_back("X-Forwarded-For", addr);   // ignored: the limit is by the peer's address
        return Post("/api/login", json({{"user", user}, {"password", pw}}).dump(), h);
    };
    auto session = [&](const HttpReply& r) {
        LoggedIn s;
        const std::string c = r.Header("set-cookie");
        // Keeps the name=value part in front of the first semicolon. What follows are attributes
        // such as HttpOnly, which a browser does not send back.
        s.cookie = c.substr(0, c.find(';'));
        s.csrf = Parse(r.body).value("csrf", "");
        return s;
    };

    // Nothing without a session.
    EXPECT_EQ(Get("/api/tags").status, 401);
    EXPECT_EQ(Get("/api/events").status, 401);
    HttpReply page = Get("/");
    // Without a session a page request is sent on to the login page, while API requests get a
    // plain 401.
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(page.Header("location"), "/login.html");
    EXPECT_EQ(Get("/login.html").status, 200);
    EXPECT_EQ(Get("/api/session").body, R"({"loginRequired":true,"role":null,"user":null})");

    HttpReply r = login("olga", "op-secret");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string cookie = r.Header("set-cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    const LoggedIn op = session(r);
    ASSERT_EQ(op.csrf.size(), 64u);
    // A second session that is open at the same time, so that its token can be tried with the
    // operator's cookie below.
    const LoggedIn viewer = session(login("vic", "view-secret2"));
    EXPECT_EQ(login("vic", "view-secret").status, 401) << "the old password is gone";

    EXPECT_EQ(Get("/api/tags", op.Read()).status, 200);
    EXPECT_EQ(Get("/api/tags", viewer.Read()).status, 200);
    EXPECT_EQ(Get("/", viewer.Read()).status, 200);
    WaitTag("data", [&](const json&) { return true; });
    struct Case { const char* what; Headers headers; int status; };
    // Role, token and session are each wrong in turn. A token without its session gives 401, not
    // 403, and a valid token of another session does not help. The only accepted write comes last.
    const Case cases[] = {
        {"viewer", viewer.Write(), 403},
        {"operator without token", {{"Cookie", op.cookie}, {"Content-Type", "application/json"}}, 403},
        {"operator with the viewer's token", {{"Cookie", op.cookie}, {"Content-Type", "application/json"}, {"X-CSRF-Token", viewer.csrf}}, 403},
        {"token without session", {{"Content-Type", "application/json"}, {"X-CSRF-Token", op.csrf}}, 401},
        {"operator", op.Write(), 200},
    };
    for (const auto& c : cases) {
        const HttpReply w = Post("/api/tags/data", R"({"value": [3, 4]})", c.headers);
        EXPECT_EQ(w.status, c.status) << c.what << ": " << w.body;
    }
    EXPECT_EQ(ReadPlc("1:2:word:100:2"), (std::vector<uint8_t>{3, 0, 4, 0}));

    // Logging out ends the session.
    EXPECT_EQ(Post("/api/logout", "{}", op.Write()).status, 200);
    // The same cookie worked before the logout, so the session ended in zulweb and not just in the
    // browser.
    EXPECT_EQ(Get("/api/tags", op.Read()).status, 401);

    // Failed logins from one address are limited (the old password above was the first), the right
    // password too while it lasts.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(login("olga", "guess" + std::to_string(i), "10.0.0." + std::to_string(i)).status, 401);
    r = login("olga", "op-secret");
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_FALSE(r.Header("retry-after").empty());
    // A name not tried before is refused as well, so the limit goes by address and not by user.
    EXPECT_EQ(login("nobody", "x").status, 429);
}

TEST_F(WebTest, WithoutTagsEveryRegisterOfTheProjectIsShown) {
    std::string err;
    // The config names only the directory. Without tags zulweb lists the project's registers under
    // their register names.
    ASSERT_TRUE(web.Start("dir = \"" + zul_->dataDir().string() + "\"\n", err)) << err;
    json list;
    // The list may still be short just after the start, so it is polled until two registers are
    // there.
    zulctl::Eventually([&] {
        list = Parse(Get("/api/tags").body);
        return list.is_array() && list.size() >= 2;
    }, 10s);
    // A set with two lookups leaves the order open, and further registers do not fail the test.
    std::set<std::string> names;
    for (const auto& t : list) names.insert(t.value("name", ""));
    EXPECT_TRUE(names.count("1:3:word:0:2")) << list;
    EXPECT_TRUE(names.count("1:2:word:100:2")) << list;
    // The same register is writable as the tag `data` in the other tests, and the token is valid,
    // so the 403 is due to the missing tag entry.
    EXPECT_EQ(Write("1:2:word:100:2", R"({"value": [1, 2]})").status, 403) << "project registers are shown, not written";
}

// Runs `command`; its exit status and output.
std::pair<int, std::string> RunCommand(const std::string& command) {
    // The added redirect applies to the last command of `command` only. The status is -1 if the
    // shell cannot be started or was ended by a signal.
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, out};
    char buf[4096];
    // Reads to the end before pclose waits for the command, which could otherwise block on a full
    // pipe and not finish.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Debian's chromium driven by puppeteer-core (from npm, into the build tree).
TEST_F(WebTest, BrowserShowsLiveValuesWritesTimeOutsAndTrends) {
    const std::string nodeDir = ZULWEB_NODE_DIR;
    if (::access("/usr/bin/node", X_OK) != 0 || ::access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "node or chromium is missing (scripts/setup installs chromium)";
    // Installs only if the package is not there yet, so later runs on the same build tree need no
    // registry.
    if (::access((nodeDir + "/node_modules/puppeteer-core/package.json").c_str(), R_OK) != 0) {
        const auto [status, out] = RunCommand("mkdir -p '" + nodeDir + "' && timeout 180 npm install --prefix '" + nodeDir +
                                       "' puppeteer-core@24 --no-audit --no-fund --loglevel=error");
        if (status != 0) GTEST_SKIP() << "npm cannot install puppeteer-core (no registry?): " << out;
    }
    StartWeb();
    WaitTag("data", Ok);
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
    // The arguments go by position: module directory, URL, zulctl, data directory, control file.
    // browser_test.cjs has to take them in this order. After 120 s `timeout` ends the script with
    // a non-zero status, which fails the test.
    const auto [status, out] =
        RunCommand("timeout 120 /usr/bin/node " ZULWEB_SOURCE_DIR "/browser_test.cjs '" + nodeDir + "' " + url + " " ZUL_BIN_DIR "/zulctl '" +
            zul_->dataDir().string() + "' '" + (zul_->root() / "control").string() + "'");
    // 77 is the script's way to say it could not run, so it skips the test and does not fail it.
    if (status == 77) GTEST_SKIP() << out;
    EXPECT_EQ(status, 0) << out;
    std::printf("%s", out.c_str());
}

TEST_F(WebTest, HttpsWithTheConfiguredCertificateOnly) {
    if (::access("/usr/bin/openssl", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "openssl or curl is missing (scripts/setup installs them)";
    const std::string dir = web.dir().string();
    // Two unrelated pairs: `a` is what zulweb serves with, `b` supplies first the key that does
    // not fit and later the certificate that curl must not accept. -nodes leaves the keys without
    // a passphrase, so no prompt gets in the way.
    for (const char* name : {"a", "b"}) {
        const auto [status, out] = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                              dir + "/" + name + "-key.pem -out " + dir + "/" + name + "-cert.pem");
        ASSERT_EQ(status, 0) << out;
    }
    // A key that is not the certificate's: zulweb says so and does not start.
    testing::WebProcess wrong(ZUL_BIN_DIR);
    std::string err;
    EXPECT_FALSE(wrong.Start(BaseConfig("tlsCert = \"" + dir + "/a-cert.pem\"\ntlsKey = \"" + dir + "/b-key.pem\"\n"), err));
    EXPECT_NE(err.find("cannot use the certificate"), std::string::npos) << err;

    StartWeb("tlsCert = \"" + dir + "/a-cert.pem\"\ntlsKey = \"" + dir + "/a-key.pem\"\n");
    const std::string base = "https://127.0.0.1:" + std::to_string(web.port());
    // The certificate is self-signed, so curl accepts it only when it is given as the CA.
    auto [status, out] = RunCommand("curl -s --max-time 10 --cacert " + dir + "/a-cert.pem " + base + "/api/tags");
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(Parse(out).is_array()) << out;
    // Same server and same request with only the trusted certificate changed, so a failure here
    // comes from the verification.
    std::tie(status, out) = RunCommand("curl -s --max-time 10 --cacert " + dir + "/b-cert.pem " + base + "/api/tags");
    EXPECT_NE(status, 0) << "another certificate is not trusted: " << out;
    EXPECT_NE(Get("/api/tags").status, 200) << "no plain HTTP on the TLS port";
}

// Its own zul, whose driver cannot be loaded.
TEST(WebCommandLine, HelpAndVersionAnswerAloneAndABadConfigSaysWhy) {
    struct Case { const char* args; int status; const char* begins; };
    // Help that was asked for ends with 0; the same text shown for a missing argument ends with 2.
    // A config that cannot be read ends with 1 and a message.
    const Case cases[] = {{"--help", 0, "usage: zulweb CONFIG.toml"},
                          {"--version", 0, "zulweb "},
                          {"", 2, "usage: zulweb CONFIG.toml"},
                          {"/nonexistent/zulweb.toml", 1, "zulweb: "}};
    for (const Case& c : cases) {
        const auto [status, out] = RunCommand(std::string(ZUL_BIN_DIR) + "/zulweb " + c.args);
        EXPECT_EQ(status, c.status) << c.args << ": " << out;
        // RunCommand merges both output streams, so this also shows that nothing is printed ahead
        // of the expected text.
        EXPECT_EQ(out.rfind(c.begins, 0), 0u) << c.args << ": " << out;
    }
}

TEST(WebNoDriver, HealthSaysTheDriverWasRefusedAndWhy) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR);
    // Set before Start, so zul meets the bad path on its first attempt to load a driver. zul
    // itself must still start, and the fault has to show in the health reply.
    zul.SetDriver("/nonexistent/libnosuch.so");
    std::string err;
    ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kTestProject), err)) << err;
    testing::WebProcess web(ZUL_BIN_DIR);
    ASSERT_TRUE(web.Start("dir = \"" + zul.dataDir().string() + "\"\nlog = \"" + zul.log().string() + "\"\n" + kTestTags, err)) << err;
    json h;
    // Until the state is known, replies may say something else, so polling goes on until it is
    // "refused". `h` keeps the last reply for the checks below.
    EXPECT_TRUE(zulctl::Eventually([&] {
        h = Parse(Http(web.port(), "GET", "/api/health").body);
        return !h.is_discarded() && h["driver"]["state"] == "refused";
    }, 10s)) << h;
    EXPECT_NE(h["driver"]["detail"].get<std::string>().find("no driver"), std::string::npos) << h;
    EXPECT_TRUE(h["flags"]["comerror"].get<bool>()) << h;
}

// Its own zul: this one is stopped.
TEST(WebStale, ValuesGoStaleWhenZulStops) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR);
    std::string err;
    ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kTestProject), err)) << err;
    testing::WebProcess web(ZUL_BIN_DIR);
    ASSERT_TRUE(web.Start("dir = \"" + zul.dataDir().string() + "\"\n" + kTestTags, err)) << err;
    auto tag = [&] { return Parse(Http(web.port(), "GET", "/api/tags/live/counter").body); };
    // A good value first, so that turning stale is a change and not the state zulweb began with.
    ASSERT_TRUE(zulctl::Eventually([&] { return Ok(tag()); }, 10s)) << tag();
    zul.Stop();
    // The default is false, so a reply without the field does not pass for a stale one.
    EXPECT_TRUE(zulctl::Eventually([&] { return tag().value("stale", false); }, 10s)) << tag();
    // Sends a valid token and a well-formed body, so the only thing left to refuse is that zul is
    // gone. zulweb itself still answers, with 503.
    const HttpReply w = Http(web.port(), "POST", "/api/tags/data", R"({"value":[1,2]})",
                             {{"Content-Type", "application/json"},
                              {"X-CSRF-Token", Parse(Http(web.port(), "GET", "/api/session").body).value("csrf", "")}});
    EXPECT_EQ(w.status, 503);
    EXPECT_NE(w.body.find("zul is not running"), std::string::npos) << w.body;
}

}  // namespace
}  // namespace zulweb
