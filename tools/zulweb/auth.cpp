/*
 * Reads and rewrites the users file, hashes and checks passwords, and keeps sessions and failed
 * logins in memory. File text goes through ParseUsers into a list of users and back through
 * FormatUsers; PasswdCommand makes that round trip for one name, with a new hash put in between.
 * Session tokens come from RandomToken, and a session expires once it goes unused for the
 * configured life. The login limit works in pairs: Admit before an attempt, then Failed or
 * Succeeded with its outcome. Sessions and LoginLimiter each guard their state with their own
 * mutex.
 */
#include "auth.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zulweb {

const char* RoleName(Role r) { return r == Role::operator_ ? "operator" : "viewer"; }

namespace {

// The inverse of RoleName: an exact, case-sensitive match, so what FormatUsers writes reads back
// as the same role.
std::optional<Role> ParseRole(std::string_view s) {
    if (s == "viewer") return Role::viewer;
    if (s == "operator") return Role::operator_;
    return std::nullopt;
}

}  // namespace

// The allowed set leaves out ':', '#' and line breaks, so a valid name can neither split a line of
// the users file nor turn it into a comment.
bool ValidUserName(std::string_view name) {
    // isalnum is undefined for negative values, hence the cast for bytes above 0x7f.
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; });
}

// All or nothing: the first bad line sets `error`, prefixed with source and line number, and no
// users are returned. Text without any user lines gives an empty list, which is not an error.
std::optional<std::vector<User>> ParseUsers(std::string_view text, const std::string& source, std::string& error) {
    std::vector<User> users;
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // When the last line has no newline, end is text.size(), so this steps past the end and
        // the loop stops.
        at = end + 1;
        ++lineNo;
        // Takes off one '\r' only, for CRLF files; a second one stays in the hash and is refused
        // below.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = source + ":" + std::to_string(lineNo) + ": ";
        // With "ann:operator:$y$x", a is 3 and b is 12, so the role is the 12 - 3 - 1 = 8
        // characters from 4 and the hash starts at 13. Without a first colon b is npos too, so one
        // check covers both.
        const size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) { error = where + "expected NAME:ROLE:HASH"; return std::nullopt; }
        User u;
        u.name = std::string(line.substr(0, a));
        auto role = ParseRole(line.substr(a + 1, b - a - 1));
        u.hash = std::string(line.substr(b + 1));
        if (!ValidUserName(u.name)) { error = where + "a user name is 1-64 letters, digits, '.', '_' or '-'"; return std::nullopt; }
        if (!role) { error = where + "the role must be viewer or operator"; return std::nullopt; }
        u.role = *role;
        // A crypt(3) hash is printable: a control character (a stray '\r') would
        // not survive the file's next rewrite.
        const bool printable = std::all_of(u.hash.begin(), u.hash.end(), [](unsigned char c) {
            // Refusing ':' also refuses a line with a fourth field, since the hash takes
            // everything after the second colon.
            return c > ' ' && c < 0x7f && c != ':';
        });
        if (u.hash.size() < 4 || u.hash[0] != '$' || !printable) {
            error = where + "the hash must be a crypt(3) hash such as \"$y$...\" (make one with zulweb passwd)";
            return std::nullopt;
        }
        if (std::any_of(users.begin(), users.end(), [&](const User& o) { return o.name == u.name; })) {
            error = where + "user \"" + u.name + "\" is named twice";
            return std::nullopt;
        }
        users.push_back(std::move(u));
    }
    return users;
}

// An empty file loads as an empty list, but one that cannot be opened is an error; PasswdCommand
// therefore tests for existence first.
std::optional<std::vector<User>> LoadUsers(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { error = path + ": cannot open"; return std::nullopt; }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseUsers(text.str(), path, error);
}

// Writes only the header and the users, so other comments and blank lines of a loaded file are not
// carried over. Nothing is escaped: names and hashes must already satisfy ParseUsers.
std::string FormatUsers(const std::vector<User>& users) {
    std::string out = "# zulweb users: NAME:ROLE:HASH (zulweb passwd NAME adds or changes one)\n";
    for (const auto& u : users) out += u.name + ":" + RoleName(u.role) + ":" + u.hash + "\n";
    return out;
}

std::string HashPassword(const std::string& password, std::string& error) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // The null pointer lets libcrypt fetch its own random bytes, and a count of 0 selects its
    // default cost.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) {
        error = std::string("cannot make a yescrypt salt: ") + std::strerror(errno);
        return {};
    }
    // crypt_data is large, so it lives on the heap; the parentheses zero it, as crypt_r needs
    // before first use.
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_r(password.c_str(), salt, data.get());
    if (!h || h[0] != '$') {
        error = "cannot hash the password";
        return {};
    }
    // h points into data, and the returned string copies it before data is freed.
    return h;
}

// crypt_r takes method, cost and salt from the stored hash, so the right password reproduces the
// whole string. The '$' test keeps libcrypt's failure strings, which start with '*', from ever
// counting as a match.
bool VerifyPassword(const std::string& password, const std::string& hash) {
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_r(password.c_str(), hash.c_str(), data.get());
    return h && h[0] == '$' && SameSecret(h, hash);
}

std::string RandomToken(size_t bytes) {
    std::string raw(bytes, '\0');
    for (size_t got = 0; got < bytes;) {
        // getrandom may return fewer bytes than asked or be interrupted; the loop goes on from
        // `got` until the buffer is full.
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno != EINTR) throw std::runtime_error("getrandom failed");
        if (n > 0) got += size_t(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // High half first: byte 0xaf becomes "af", so the text is twice as long as `bytes`.
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Differences are gathered in diff instead of returning at the first one, so the loop's length
// depends on a alone. Unequal lengths start diff at 1, which no later step can clear. Two empty
// strings count as different, so an unset secret matches nothing.
bool SameSecret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % std::max<size_t>(b.size(), 1)]);
    return diff == 0 && !b.empty();
}

// ---- sessions ----------------------------------------------------------------------

std::string Sessions::Create(const std::string& user, Role role) {
    const auto now = std::chrono::steady_clock::now();
    std::string token = RandomToken();
    std::lock_guard lock(mutex_);
    // Expired sessions go first, so a live one is evicted only when the table is full of live
    // ones.
    Prune(now);
    if (sessions_.size() >= max_) {   // the oldest session gives way
        // Find renews expiry by the same life_ each time, so the earliest expiry marks the session
        // unused for longest.
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                       [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
        sessions_.erase(oldest);
    }
    // The csrf value is a second, independent token, so knowing it does not reveal the cookie's.
    sessions_[token] = Session{user, role, RandomToken(), now + life_};
    return token;
}

// Returns a copy, so the caller holds nothing that another thread could erase once the lock is
// released.
std::optional<Session> Sessions::Find(const std::string& token) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    if (it->second.expires <= now) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.expires = now + life_;
    return it->second;
}

void Sessions::Remove(const std::string& token) {
    std::lock_guard lock(mutex_);
    sessions_.erase(token);
}

// The caller must hold mutex_; locking it here would deadlock, as std::mutex is not recursive.
void Sessions::Prune(std::chrono::steady_clock::time_point now) {
    std::erase_if(sessions_, [&](const auto& s) { return s.second.expires <= now; });
}

// ---- login limit -----------------------------------------------------------------

int LoginLimiter::Admit(const std::string& addr, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::erase_if(recent_, [&](Clock::time_point t) { return now - t >= std::chrono::minutes(1); });
    auto it = byAddr_.find(addr);
    // The strict comparison leaves some time to wait, and ceil rounds it up to at least 1, so a
    // refusal never returns the 0 that means go ahead.
    if (it != byAddr_.end() && it->second.lockedUntil > now)
        return int(std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now).count());
    // Times are appended as they come, so the front is the oldest and its expiry frees the next
    // place.
    if (int(recent_.size()) >= kMaxAttemptsPerMinute)
        return int(std::chrono::ceil<std::chrono::seconds>(recent_.front() + std::chrono::minutes(1) - now).count());
    recent_.push_back(now);
    return 0;
}

void LoginLimiter::Failed(const std::string& addr, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Sweeps only a large map, and drops only entries with no running lock and a finished window,
    // which the next failure would reset anyway.
    if (byAddr_.size() > 10000) std::erase_if(byAddr_, [&](const auto& e) { return e.second.lockedUntil <= now && now - e.second.first >= kWindow; });
    Entry& e = byAddr_[addr];
    // This reset also clears lockedUntil. A running lock survives because locking sets first to
    // now and kLockout is no longer than kWindow; keep that relation when changing either.
    if (now - e.first >= kWindow) e = Entry{0, now, {}};
    if (++e.failures >= kMaxFailures) {
        e.lockedUntil = now + kLockout;
        e.failures = 0;
        e.first = now;
    }
}

void LoginLimiter::Succeeded(const std::string& addr) {
    std::lock_guard lock(mutex_);
    byAddr_.erase(addr);
}

// ---- zulweb passwd -----------------------------------------------------------------

namespace {

// One line of standard input, not echoed when it is a terminal.
std::optional<std::string> ReadSecretLine(const char* prompt) {
    const bool tty = isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        // The prompt goes to stderr, leaving stdout for the result.
        std::fprintf(stderr, "%s", prompt);
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = bool(std::getline(std::cin, line));
    if (tty) {
        // Restored before the result is looked at, so end of input does not leave the terminal
        // without echo.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        std::fprintf(stderr, "\n");
    }
    if (!ok) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Replaces `path` whole: a temporary file beside it (owner-only), then rename.
bool WriteWhole(const std::string& path, const std::string& text, std::string& error) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) { error = tmp + ": " + std::strerror(errno); return false; }
    // A short write counts as failure, and fsync comes before the rename so that the new name does
    // not point at data not yet on disk.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

const char* const kPasswdUsage =
    "usage: zulweb passwd NAME [--role viewer|operator] [--users FILE]\n"
    "Adds user NAME to the users file (default /etc/zulweb/users), or changes\n"
    "its password and role. The password is read from standard input.\n";

}  // namespace

int PasswdCommand(int argc, char** argv) {
    std::string name, usersFile = "/etc/zulweb/users";
    // The default applies to existing users too: without --role, an operator becomes a viewer.
    Role role = Role::viewer;
    // Arguments start at 2, after the program and the subcommand. An option lacking its value
    // falls through to the usage error, which exits with 2; later failures exit with 1.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--role" || a == "--users") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--users") usersFile = v;
            else if (auto r = ParseRole(v)) role = *r;
            else { std::fputs(kPasswdUsage, stderr); return 2; }
        } else if (a == "-h" || a == "--help") {
            std::fputs(kPasswdUsage, stdout);
            return 0;
        } else if (name.empty() && a[0] != '-') name = a;
        else { std::fputs(kPasswdUsage, stderr); return 2; }
    }
    if (!ValidUserName(name)) {
        std::fprintf(stderr, "zulweb: a user name is 1-64 letters, digits, '.', '_' or '-'\n%s", kPasswdUsage);
        return 2;
    }
    std::string error;
    std::vector<User> users;
    // A missing file means an empty list, so the first run creates it. One that does not parse
    // stops the command before anything is overwritten.
    if (::access(usersFile.c_str(), F_OK) == 0) {
        auto loaded = LoadUsers(usersFile, error);
        if (!loaded) { std::fprintf(stderr, "zulweb: %s\n", error.c_str()); return 1; }
        users = std::move(*loaded);
    }
    auto pw = ReadSecretLine("Password: ");
    if (!pw || pw->empty()) { std::fprintf(stderr, "zulweb: no password given, nothing changed\n"); return 1; }
    // Only a person typing blind is asked twice; piped input needs a single line.
    if (isatty(STDIN_FILENO)) {
        auto again = ReadSecretLine("Again: ");
        if (!again || *again != *pw) { std::fprintf(stderr, "zulweb: the passwords differ, nothing changed\n"); return 1; }
    }
    const std::string hash = HashPassword(*pw, error);
    if (hash.empty()) { std::fprintf(stderr, "zulweb: %s\n", error.c_str()); return 1; }
    auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
    const bool added = it == users.end();
    if (added) users.push_back(User{name, role, hash});
    else *it = User{name, role, hash};
    if (!WriteWhole(usersFile, FormatUsers(users), error)) { std::fprintf(stderr, "zulweb: %s\n", error.c_str()); return 1; }
    std::printf("%s: user %s (%s) %s\n", usersFile.c_str(), name.c_str(), RoleName(role), added ? "added" : "changed");
    return 0;
}

}  // namespace zulweb
