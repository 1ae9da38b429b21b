/*
 * Checks the users file, password hashing, sessions and the login limit through their public
 * functions, and SafeStaticPath against a real directory tree. The limiter tests pass in their own
 * times, so a minute's wait costs none.
 */
#include "auth.h"
#include "webserver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zulweb {
namespace {

using namespace std::chrono_literals;

TEST(Users, ParseAndFormat) {
    std::string err;
    // Covers a comment, a blank line and a CRLF ending; the hash compared below must have lost its
    // '\r'.
    auto u = ParseUsers("# comment\n\nann:operator:$y$j9T$abc$def\r\nbob:viewer:$y$x\n", "users", err);
    ASSERT_TRUE(u) << err;
    ASSERT_EQ(u->size(), 2u);
    EXPECT_EQ((*u)[0].role, Role::operator_);
    EXPECT_EQ((*u)[0].hash, "$y$j9T$abc$def");
    // The formatted text starts with a '#' header, which must be skipped for the count to stay 2.
    auto again = ParseUsers(FormatUsers(*u), "users", err);
    ASSERT_TRUE(again) << err;
    EXPECT_EQ(again->size(), 2u);

    struct Case { const char* text; const char* says; };
    const Case cases[] = {
        {"ann\n", "NAME:ROLE:HASH"},
        {"ann:admin:$y$x\n", "viewer or operator"},
        {"a b:viewer:$y$x\n", "user name"},
        {":viewer:$y$x\n", "user name"},
        {"ann:viewer:secret\n", "crypt(3)"},
        {"ann:viewer:$\rH\r\r", "crypt(3)"},   // a control character inside the hash
        {"ann:viewer:$y$x y\n", "crypt(3)"},
        {"ann:viewer:$y$x\nann:operator:$y$z\n", "named twice"},
    };
    // `says` is a fragment of the expected message, so a line refused for the wrong reason fails
    // as well.
    for (const auto& c : cases) {
        EXPECT_FALSE(ParseUsers(c.text, "users", err)) << c.text;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.text << " -> " << err;
        EXPECT_NE(err.find("users:"), std::string::npos) << err;
    }
}

TEST(Users, YescryptHashesVerifyOnlyTheirPassword) {
    std::string err;
    const std::string h = HashPassword("s3cret", err);
    ASSERT_EQ(h.rfind("$y$", 0), 0u) << err;
    EXPECT_NE(HashPassword("s3cret", err), h) << "a fresh salt each time";
    EXPECT_TRUE(VerifyPassword("s3cret", h));
    EXPECT_FALSE(VerifyPassword("s3cret ", h));
    EXPECT_FALSE(VerifyPassword("", h));
    // Stored values that no password may match: a malformed hash, an empty one and a bare "*".
    EXPECT_FALSE(VerifyPassword("s3cret", "$y$broken"));
    EXPECT_FALSE(VerifyPassword("s3cret", ""));
    EXPECT_FALSE(VerifyPassword("x", "*"));
}

TEST(Sessions, TokensAreRandomAndEnd) {
    Sessions s(1min, 2);
    const std::string a = s.Create("ann", Role::operator_);
    const std::string b = s.Create("bob", Role::viewer);
    // 32 random bytes, two hex digits each.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    ASSERT_TRUE(s.Find(a));
    EXPECT_EQ(s.Find(a)->role, Role::operator_);
    EXPECT_NE(s.Find(a)->csrf, s.Find(b)->csrf);
    EXPECT_FALSE(s.Find("nosuch"));
    s.Remove(a);
    EXPECT_FALSE(s.Find(a));
    // This one takes the place freed by removing a; the next exceeds the limit of 2, and b has the
    // earliest expiry.
    s.Create("c", Role::viewer);
    s.Create("d", Role::viewer);   // at most 2: the oldest goes
    EXPECT_FALSE(s.Find(b));
    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_FALSE(SameSecret("abc", "abd"));
    EXPECT_FALSE(SameSecret("abc", "abcd"));
    EXPECT_FALSE(SameSecret("", ""));
}

TEST(LoginLimiter, LocksAnAddressAfterFailuresAndLetsOthersIn) {
    LoginLimiter l;
    auto t = LoginLimiter::Clock::now();
    // The fifth failure locks "a" until t + 60s, so one second later 59 are left, and at t + 61s
    // it is admitted.
    for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) {
        EXPECT_EQ(l.Admit("a", t), 0);
        l.Failed("a", t);
    }
    EXPECT_GT(l.Admit("a", t + 1s), 0);
    EXPECT_EQ(l.Admit("b", t + 1s), 0) << "other addresses go on";
    EXPECT_EQ(l.Admit("a", t + LoginLimiter::kLockout + 1s), 0) << "the lock ends";
    // "b" has no failures on record, so this also covers forgetting an unknown address.
    l.Succeeded("b");
    // All addresses together.
    LoginLimiter g;
    // Each address tries once, so only the shared limit can refuse "y"; at t + 61s all 60 attempts
    // have aged out.
    for (int i = 0; i < LoginLimiter::kMaxAttemptsPerMinute; ++i) EXPECT_EQ(g.Admit("x" + std::to_string(i), t), 0);
    EXPECT_GT(g.Admit("y", t), 0);
    EXPECT_EQ(g.Admit("y", t + 61s), 0);
}

TEST(StaticFiles, OnlyScriptsBelowTheRoot) {
    namespace fs = std::filesystem;
    // The process id keeps concurrent runs out of each other's directories.
    const fs::path root = fs::temp_directory_path() / ("zulweb-static-" + std::to_string(getpid()));
    fs::create_directories(root / "lib");
    std::ofstream(root / "lib/a.js") << "x";
    std::ofstream(root / "secret.txt") << "x";
    // This sibling's path begins with the root's own path, so a plain prefix comparison without a
    // separator would take it for inside.
    fs::create_directories(root.string() + "-outside");
    std::ofstream(root.string() + "-outside/b.js") << "x";
    // The link's name and target both end in .js and the target exists, so only its place outside
    // the root can rule it out.
    fs::create_symlink(root.string() + "-outside/b.js", root / "lib/out.js");
    fs::create_symlink("/etc/passwd", root / "lib/passwd.js");
    struct Case { const char* rel; bool ok; };
    // "lib/../lib/a.js" leads to the permitted file yet must be refused: the spelling of the path
    // counts, not just where it ends.
    const Case cases[] = {
        {"lib/a.js", true},     {"lib/../lib/a.js", false}, {"../x.js", false},     {"/etc/passwd", false},
        {"secret.txt", false},  {"lib", false},             {"lib//a.js", false},   {"lib/a.js%00", false},
        {"lib/out.js", false},  {"lib/passwd.js", false},   {"lib/nosuch.js", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!SafeStaticPath(root.string(), c.rel).empty(), c.ok) << c.rel;
    // EXPECT does not end the test, so the cleanup runs after a failed case too; remove_all
    // deletes the links, not their targets.
    fs::remove_all(root);
    fs::remove_all(root.string() + "-outside");
}

}  // namespace
}  // namespace zulweb
