// zulweb's users, password hashes (yescrypt through libcrypt), sessions and
// the limit on failed logins.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zulweb {

enum class Role { viewer, operator_ };
const char* RoleName(Role r);

struct User {
    std::string name;
    Role role = Role::viewer;
    std::string hash;   // crypt(3) form, "$y$..."
};

// The users file: one "NAME:ROLE:HASH" per line, '#' starts a comment line.
std::optional<std::vector<User>> ParseUsers(std::string_view text, const std::string& source, std::string& error);
std::optional<std::vector<User>> LoadUsers(const std::string& path, std::string& error);
std::string FormatUsers(const std::vector<User>& users);
bool ValidUserName(std::string_view name);

// A yescrypt hash of `password` with a fresh salt; empty with `error` when libcrypt cannot.
std::string HashPassword(const std::string& password, std::string& error);
bool VerifyPassword(const std::string& password, const std::string& hash);

// Random bytes from the kernel as hex; throws when there are none.
std::string RandomToken(size_t bytes = 32);
// Equal in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

struct Session {
    std::string user;
    Role role = Role::viewer;
    std::string csrf;   // sent back by the page on every write
    std::chrono::steady_clock::time_point expires;
};

class Sessions {
public:
    explicit Sessions(std::chrono::minutes life, size_t maxSessions = 1000) : life_(life), max_(maxSessions) {}
    // A new session's cookie token.
    std::string Create(const std::string& user, Role role);
    // The session of a token, extended; nullopt when unknown or expired.
    std::optional<Session> Find(const std::string& token);
    void Remove(const std::string& token);

private:
    void Prune(std::chrono::steady_clock::time_point now);
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    std::chrono::minutes life_;
    size_t max_;
};

// Failed logins per client address: after kMaxFailures within kWindow the
// address waits kLockout; all addresses together get kMaxAttemptsPerMinute
// attempts, so a spread-out guesser is slowed too.
class LoginLimiter {
public:
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60}, kLockout{60};
    static constexpr int kMaxAttemptsPerMinute = 60;
    using Clock = std::chrono::steady_clock;

    // 0 when the address may try now, else seconds to wait.
    int Admit(const std::string& addr, Clock::time_point now = Clock::now());
    void Failed(const std::string& addr, Clock::time_point now = Clock::now());
    void Succeeded(const std::string& addr);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point first{}, lockedUntil{};
    };
    std::mutex mutex_;
    std::map<std::string, Entry> byAddr_;
    std::vector<Clock::time_point> recent_;
};

// `zulweb passwd NAME [--role viewer|operator] [--users FILE]`: adds or
// replaces a user, the password read from standard input.
int PasswdCommand(int argc, char** argv);

}  // namespace zulweb
