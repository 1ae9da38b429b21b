/*
 * Answers zulweb's HTTP and HTTPS clients: built-in pages, files from the javascript folder, a
 * JSON API and event streams. One loop thread runs the socket handlers and the routing. A
 * Connection reads a request, Handle turns it into a Reply, and the Reply is written at once,
 * produced first by a job on a work thread, or makes the connection an event stream. Connections
 * are kept alive by the handlers that hold them. Stop must end the loop, then the work threads,
 * and only then destroy the io_context both post to.
 */
#include "webserver.h"

#include "body.h"
#include "tlsmodule.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <climits>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace zulweb {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr const char* kCookie = "zulweb_session";
constexpr auto kStreamWait = 10s;         // a keep-alive comment at least this often
constexpr auto kHeadTimeout = 10s;        // a new connection's first request head
constexpr auto kIdleTimeout = 5s;         // the next request on a kept-alive connection
constexpr auto kWriteTimeout = 10s;       // a client that takes nothing of a reply or event for this long is closed
constexpr auto kLingerTimeout = 2s;       // reading what a client still sends after the last reply
// Also sizes each connection's read buffer and is quoted in the 431 reply.
constexpr size_t kMaxHeadBytes = 8192;
constexpr int kMaxConnections = 1000;     // beyond: accepted and closed, so a flood cannot use up descriptors
constexpr int kWorkThreads = 2;           // password checks and writes waiting for zul

// Goes by the end of the name, case-sensitively: "x.js.map" is a .map, and "x.json" matches
// nothing. SafeStaticPath refuses a file whose type is nullptr here, so this table also decides
// which files of the javascript folder can be served.
const char* ContentType(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".map", "application/json"},
        {".svg", "image/svg+xml"}};
    for (const auto& [ext, type] : kTypes) {
        const size_t n = std::strlen(ext);
        if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) return type;
    }
    return nullptr;
}

// Wall-clock milliseconds since the epoch: 5 s and 250000 us give 5250. The seconds are widened
// before the multiplication.
uint64_t NowMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

// JsonString has to deliver the quotes as well as the escaping, since none are added here.
std::string ErrorJson(const std::string& text) { return "{\"error\":" + zulmqtt::JsonString(text) + "}"; }

// A string shorter than `p` compares unequal, so no length check is needed first.
bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Matches the entire path, leading slash included. The result points into the kAssets table and is
// not to be freed.
const Asset* FindAsset(const std::string& path) {
    for (size_t i = 0; i < kAssetCount; ++i)
        if (path == kAssets[i].path) return &kAssets[i];
    return nullptr;
}

// Pages shown before login.
bool Public(const std::string& path) { return path == "/login.html" || path == "/login.js" || path == "/style.css"; }

}  // namespace

// Turns a path below `root` into the resolved name of an existing regular file, or an empty string
// for a refusal of any kind. The text is judged first, so the file system is asked only about
// short names made of plain characters.
std::string SafeStaticPath(const std::string& root, const std::string& rel) {
    if (rel.empty() || rel.size() > 200 || rel[0] == '/') return {};
    for (char c : rel)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '-' && c != '_') return {};
    // The character test lets dots and slashes through, so ".." and "//" need their own check:
    // "a/b.js" passes, "a/../b.js" does not.
    if (rel.find("..") != std::string::npos || rel.find("//") != std::string::npos || !ContentType(rel)) return {};
    // Links inside Debian's folder point to other packages' files: resolved,
    // the file must still be a regular file under /usr/share.
    char real[PATH_MAX], realRoot[PATH_MAX];
    // Both names are resolved because the root may itself be a link; otherwise the prefix
    // comparison below would set a resolved name against an unresolved one. A missing file fails
    // here already.
    if (!::realpath((root + "/" + rel).c_str(), real) || !::realpath(root.c_str(), realRoot)) return {};
    struct stat st{};
    if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::string r = real, base = realRoot;
    // The added slash keeps a neighbour with a longer name out: with base "/srv/js", the file
    // "/srv/js2/x.js" is not inside it.
    if (StartsWith(r, base + "/") || StartsWith(r, "/usr/share/")) return r;
    return {};
}

namespace {

// What a route answers. `later` is work that may block (a password check,
// a write waiting for zul): it runs on the work threads and its reply is sent.
struct Reply {
    int status = 200;
    // nullptr leaves out the Content-Type header, as the redirect to the login page does.
    const char* type = nullptr;
    std::string body;
    Headers headers;
    std::function<Reply()> later;
    bool events = false;   // the connection becomes an event stream
};

// What the routes see of a request. `fields` points into the connection's parser and dies with it,
// so a job for a work thread copies the values it needs instead of keeping the Request.
struct Request {
    std::string method, path, addr;
    const http::fields* fields = nullptr;
    std::string body;
    bool bodyTooLarge = false;   // larger than kMaxBodyBytes: not read

    // An absent header and an empty one both give an empty view; use Has where the difference
    // matters. The view lasts only as long as the parser's message.
    std::string_view Header(std::string_view name) const {
        const auto it = fields->find(beast::string_view(name.data(), name.size()));
        if (it == fields->end()) return {};
        return {it->value().data(), it->value().size()};
    }
    bool Has(std::string_view name) const { return fields->find(beast::string_view(name.data(), name.size())) != fields->end(); }
};

// The value of cookie `name` in a Cookie header; empty when absent or longer than a token.
std::string CookieValue(std::string_view cookies, std::string_view name) {
    // Each turn cuts off one item up to the next ';'. For the last item find gives npos, which the
    // min calls clamp to the end. With "a=1; zulweb_session=x", the first turn drops "a=1", the
    // second strips the blank and returns "x".
    while (!cookies.empty()) {
        const size_t end = std::min(cookies.find(';'), cookies.size());
        std::string_view item = cookies.substr(0, end);
        cookies.remove_prefix(std::min(end + 1, cookies.size()));
        item.remove_prefix(std::min(item.find_first_not_of(' '), item.size()));
        // The size test comes first so that the index of '=' is valid. Requiring '=' right after
        // the name keeps "zulweb_session2=x" from matching.
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
            item.remove_prefix(name.size() + 1);
            // The first cookie of that name decides, even when it is too long and therefore counts
            // as absent.
            return item.size() < 128 ? std::string(item) : std::string();
        }
    }
    return {};
}

// Fills Reply by position: a field added or moved there must be matched here.
Reply Send(int status, const char* type, std::string body, Headers extra = {}) {
    return Reply{status, type, std::move(body), std::move(extra), {}, false};
}
Reply Json(int status, std::string body, Headers extra = {}) { return Send(status, "application/json", std::move(body), std::move(extra)); }
Reply Error(int status, const std::string& text, Headers extra = {}) { return Json(status, ErrorJson(text), std::move(extra)); }

// Header names compare without regard to case. The lengths are compared first because `name` need
// not end in a null byte.
bool HasHeader(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return true;
    return false;
}

// The status line and headers of a reply of `length` bytes.
std::string ReplyHead(const Reply& r, size_t length, bool close) {
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " ";
    const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
    h.append(reason.data(), reason.size());
    h += "\r\n";
    if (r.type) h += std::string("Content-Type: ") + r.type + "\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n";
    // Replies are not cached unless the route says otherwise, as the javascript files do with
    // max-age=3600.
    if (!HasHeader(r.headers, "Cache-Control")) h += "Cache-Control: no-store\r\n";
    h += "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";
    for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
    // A route that sets Connection itself, such as a 413, already had it written by the loop
    // above; this avoids a second one.
    if (close && !HasHeader(r.headers, "Connection")) h += "Connection: close\r\n";
    return h + "\r\n";
}

// Lets a route end the connection through its headers alone; SendReply asks this before it decides
// on keep-alive.
bool WantsClose(const Reply& r) {
    for (const auto& [k, v] : r.headers)
        if (strcasecmp(k.c_str(), "Connection") == 0 && strcasecmp(v.c_str(), "close") == 0) return true;
    return false;
}

// There is no Content-Length: the stream has no known end, so closing the connection is what ends
// it.
const std::string kEventsHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
// A line that begins with a colon is a comment in the event-stream format, so the browser raises
// no event for it. It is a shared string so that WriteEvent can take it like any event, without a
// copy per stream.
const auto kKeepAlive = std::make_shared<const std::string>(": keep-alive\n\n");

// The first non-empty buffer of a sequence: a TLS read or write takes one at a time.
template <class Buffer, class Sequence>
Buffer FirstBuffer(const Sequence& seq) {
    // Handling a single buffer is enough because a read_some or write_some may be partial: the
    // composed operation calls again with what remains. For a reply the head goes first and the
    // body in later calls. If every buffer is empty, the result is an empty one.
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it)
        if (Buffer b(*it); b.size() > 0) return b;
    return Buffer();
}

// An HTTPS connection's stream: zulweb's TCP stream (its timeouts, its
// socket), with TLS from the module over it.
class TlsLink {
public:
    using executor_type = beast::tcp_stream::executor_type;
    // tcp_ is declared first and so exists when Wrap receives it. The session works on that very
    // object, which is why a TlsLink can be neither copied nor moved.
    TlsLink(tcp::socket socket, tls::Context& ctx) : tcp_(std::move(socket)), session_(ctx.Wrap(tcp_)) {}
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    executor_type get_executor() { return tcp_.get_executor(); }
    // The timeouts and the closing of a connection act on this stream, below TLS.
    beast::tcp_stream& Tcp() { return tcp_; }

    template <class Handler>
    auto async_handshake(Handler&& handler) {
        // async_initiate makes a plain handler `h` out of whatever completion token Asio or Beast
        // passes; the wrapper then carries it into the module's session.
        return asio::async_initiate<Handler, void(error_code)>(
            [this](auto h) { session_->Handshake(tls::Done<error_code>(std::move(h))); }, handler);
    }
    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        // The buffer is picked before the operation starts and handed over by value, so the
        // sequence itself need not outlive this call. Its memory must.
        return asio::async_initiate<Handler, void(error_code, size_t)>(
            [this](auto h, asio::mutable_buffer into) { session_->ReadSome(into, tls::IoDone(std::move(h))); }, handler,
            FirstBuffer<asio::mutable_buffer>(buffers));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, size_t)>(
            [this](auto h, asio::const_buffer from) { session_->WriteSome(from, tls::IoDone(std::move(h))); }, handler,
            FirstBuffer<asio::const_buffer>(buffers));
    }

private:
    beast::tcp_stream tcp_;
    std::unique_ptr<tls::Session> session_;   // ends before tcp_
};

// A connection the server tells of published changes while it is an event stream.
class EventSink {
public:
    // Called on the loop thread by TellStreams.
    virtual void Changed() = 0;

protected:
    // Protected and not virtual: nobody can delete a connection through this interface, as its
    // shared_ptr owns it.
    ~EventSink() = default;
};

}  // namespace

struct WebServer::Impl {
    // `cfg` refers to the console's own configuration, so the console must outlive the server. The
    // initialisers after it read cfg and depend on its being declared before them.
    Impl(Console& c, std::vector<User> u)
        : console(c), cfg(c.config()), users(std::move(u)), loginRequired(!cfg.users.empty()),
          sessions(std::chrono::minutes(cfg.sessionMinutes)), localCsrf(RandomToken()) {
        std::string err;
        // The random password hashed here is kept nowhere. Only the cost of checking against its
        // hash matters.
        dummyHash = HashPassword(RandomToken(8), err);
    }

    Console& console;
    const WebConfig& cfg;
    std::vector<User> users;
    bool loginRequired;
    // Used by the loop (Who, logout) and by the work threads (CheckLogin); the same goes for the
    // limiter below.
    Sessions sessions;
    LoginLimiter limiter;
    std::string localCsrf;   // without login: one token for the process
    std::string dummyHash;   // checked for unknown users, so they take as long as known ones
    std::mutex hashMutex;    // one password check at a time bounds the CPU a guesser takes

    // The loop's own: touched by its thread alone (and by Stop once it has ended).
    std::optional<asio::io_context> io;
    // The acceptor and the retry timer belong to `io` and must be reset before it, as Stop does.
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> acceptRetry;
    std::unique_ptr<tls::Context> tls;       // HTTPS: from libzulwebtls.so
    std::optional<asio::thread_pool> work;   // started at the first blocking job
    // Plain pointers that own nothing: a connection enters itself in StartEvents and its
    // destructor takes it out.
    std::unordered_set<EventSink*> streams;
    // Counted by Connection's constructor and destructor, and compared with kMaxConnections in
    // Accept.
    int connections = 0;
    std::thread loop;

    // ---- who is asking -------------------------------------------------------------------
    std::optional<Session> Who(const Request& r) {
        // Without configured users every request acts as a local operator. Writes still have to
        // send localCsrf, which a page learns from GET /api/session.
        if (!loginRequired) return Session{"local", Role::operator_, localCsrf, {}};
        const std::string token = CookieValue(r.Header("Cookie"), kCookie);
        if (token.empty()) return std::nullopt;
        return sessions.Find(token);
    }

    // On loopback, a page of another site must not reach us through a name
    // that resolves to 127.0.0.1 (DNS rebinding): the Host must be ours.
    bool HostAccepted(const Request& r) const {
        if (!cfg.Loopback()) return true;
        if (!r.Has("Host")) return true;   // HTTP/1.0 clients; browsers always send it
        std::string host(r.Header("Host"));
        // Tested before the port is cut off: the last colon of a bare "[::1]" lies inside the
        // brackets, and cutting there would leave "[:".
        if (host.rfind("[::1]", 0) == 0) return true;
        if (const size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
        return host == "localhost" || StartsWith(host, "127.");
    }

    // A browser's request from another site names it in Origin.
    static bool OriginAccepted(const Request& r) {
        if (!r.Has("Origin")) return true;
        if (!r.Has("Host")) return false;
        const std::string o(r.Header("Origin")), h(r.Header("Host"));
        return o == "http://" + h || o == "https://" + h;
    }

    // Compares only the first 16 characters, so "application/json; charset=utf-8" is accepted too.
    // An HTML form cannot send this type, which keeps plain form posts out.
    static bool JsonBody(const Request& r) {
        const std::string_view t = r.Header("Content-Type");
        return t.size() >= 16 && strncasecmp(t.data(), "application/json", 16) == 0;
    }

    // ---- the API ----------------------------------------------------------------------------
    Reply Login(const Request& r) {
        // The limiter is asked before the body is looked at, so an address that has to wait costs
        // no parsing and no hashing. Admit gives the seconds to wait, 0 meaning go on.
        const std::string addr = r.addr;
        if (const int wait = limiter.Admit(addr))
            return Error(429, "too many login attempts, try again in " + std::to_string(wait) + " s",
                         {{"Retry-After", std::to_string(wait)}});
        if (!JsonBody(r)) return Error(415, "the body must be JSON (Content-Type: application/json)");
        if (r.bodyTooLarge) return Error(413, "the body is too large", {{"Connection", "close"}});
        // With exceptions switched off, bad JSON comes back as a discarded value and ends as a
        // 400, not as the 500 that Handle makes of an exception.
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("user") || !j.contains("password") ||
            !j["user"].is_string() || !j["password"].is_string())
            return Error(400, "the body must be {\"user\": \"...\", \"password\": \"...\"}");
        // The job gets copies of address, name and password, because it runs on another thread
        // after this call has returned.
        Reply checking;
        checking.later = [this, addr, name = j["user"].get<std::string>(), password = j["password"].get<std::string>()] {
            return CheckLogin(addr, name, password);
        };
        return checking;
    }

    // On a work thread: a password check takes tens of milliseconds.
    Reply CheckLogin(const std::string& addr, const std::string& name, const std::string& password) {
        const User* user = nullptr;
        // `users` is not changed after construction, so work threads read it without a lock. Of
        // two entries with the same name the later one counts.
        for (const auto& u : users)
            if (u.name == name) user = &u;
        bool ok;
        {
            std::lock_guard lock(hashMutex);
            // VerifyPassword stands before `&& user` on purpose: the other order would skip the
            // hashing for an unknown name and answer it noticeably faster.
            ok = VerifyPassword(password, user ? user->hash : dummyHash) && user;
        }
        if (!ok) {
            limiter.Failed(addr);
            // The name comes from the client, so the log takes at most 64 bytes of it.
            std::fprintf(stderr, "zulweb: failed login for \"%s\" from %s\n", name.substr(0, 64).c_str(), addr.c_str());
            return Error(401, "wrong user name or password");
        }
        limiter.Succeeded(addr);
        const std::string token = sessions.Create(user->name, user->role);
        // Create returns only the token; the CSRF token that belongs to the session is fetched
        // with it.
        auto s = sessions.Find(token);
        // HttpOnly hides the cookie from scripts, so the page receives its CSRF token in the JSON
        // body instead. Max-Age follows the session length in seconds: 30 minutes give 1800.
        // Secure is added only under TLS, since a browser would not send such a cookie back over
        // plain HTTP.
        std::string cookie = std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                             std::to_string(cfg.sessionMinutes * 60) + (cfg.Tls() ? "; Secure" : "");
        nlohmann::json out = {{"user", user->name}, {"role", RoleName(user->role)}, {"csrf", s->csrf}};
        return Json(200, out.dump(), {{"Set-Cookie", cookie}});
    }

    // Answers 200 with or without a session: a page learns here whether a login is needed. Without
    // one, user and role are null and there is no csrf.
    Reply SessionInfo(const std::optional<Session>& who) {
        nlohmann::json out = {{"loginRequired", loginRequired}};
        if (who) out.update({{"user", who->user}, {"role", RoleName(who->role)}, {"csrf", who->csrf}});
        else out.update({{"user", nullptr}, {"role", nullptr}});
        return Json(200, out.dump());
    }

    // A missing header fails before the comparison, so it is never treated as an empty token.
    static bool CsrfOk(const Request& r, const Session& who) {
        return r.Has("X-CSRF-Token") && SameSecret(r.Header("X-CSRF-Token"), who.csrf);
    }

    Reply Events() {
        // The count goes up in StartEvents, which Dispatch calls in the same handler on the loop.
        // No other connection can therefore take the last place between check and count.
        if (console.streams.load() >= cfg.maxStreams)
            return Error(503, "too many event streams are open (" + std::to_string(cfg.maxStreams) + ")",
                         {{"Retry-After", "5"}});
        Reply r;
        r.events = true;
        return r;
    }

    Reply Tag(const Request& r, const std::string& name, const Session& who) {
        // HEAD takes the same way as GET; SendReply leaves the body out and keeps its length.
        if (r.method == "GET" || r.method == "HEAD") {
            auto j = console.TagJson(name);
            return j ? Json(200, *j) : Error(404, "no tag \"" + name + "\"");
        }
        if (r.method != "POST") return Error(405, "use GET or POST", {{"Allow", "GET, POST"}});
        // The refusals run from who is asking to what was sent, and each one returns before a
        // write is queued.
        if (who.role != Role::operator_) return Error(403, "writing needs the operator role");
        if (!CsrfOk(r, who)) return Error(403, "missing or wrong X-CSRF-Token header (see GET /api/session)");
        if (!JsonBody(r)) return Error(415, "the body must be JSON (Content-Type: application/json)");
        // Uses WriteOutcome's JSON instead of the usual error object, so a client reads this
        // refusal like any other result of a write.
        if (r.bodyTooLarge)
            return Json(413, WriteOutcome{413, kBadPayload, "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes, nothing written"}.Json(),
                        {{"Connection", "close"}});
        Reply writing;
        // On a work thread: zul's answer can take seconds.
        writing.later = [this, name, body = r.body, user = who.user] {
            // The outcome carries two numbers: `http` becomes the status of the reply, `result` is
            // the one logged.
            const WriteOutcome w = console.Write(name, body);
            std::fprintf(stderr, "zulweb: %s wrote tag \"%s\": %d %s\n", user.c_str(), name.c_str(), w.result, w.text.c_str());
            return Json(w.http, w.Json());
        };
        return writing;
    }

    // The order matters: session and login are answered before the check on `who`, so they work
    // without a session; everything below that check needs one.
    Reply Api(const Request& r) {
        const std::string& method = r.method;
        const std::string& path = r.path;
        const auto who = Who(r);
        if (path == "/api/session") return SessionInfo(who);
        if (path == "/api/login") {
            if (method != "POST") return Error(405, "use POST", {{"Allow", "POST"}});
            if (!loginRequired) return Error(404, "no login here: this console is on loopback without users");
            return Login(r);
        }
        if (!who) return Error(401, "log in first (POST /api/login)");
        if (path == "/api/logout") {
            if (method != "POST") return Error(405, "use POST", {{"Allow", "POST"}});
            if (!CsrfOk(r, *who)) return Error(403, "missing or wrong X-CSRF-Token header");
            // Without login there may be no cookie at all. Then nothing is removed, and the
            // browser is still told to drop it.
            if (const std::string token = CookieValue(r.Header("Cookie"), kCookie); !token.empty()) sessions.Remove(token);
            // Max-Age=0 deletes the cookie. The path must equal the one set at login, or the
            // browser would take it for a different cookie.
            return Json(200, "{}", {{"Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"}});
        }
        const bool read = method == "GET" || method == "HEAD";
        // Comes before the read-only check because tags also accept POST. The tag name is all that
        // follows the 10 characters of "/api/tags/", further slashes included.
        if (StartsWith(path, "/api/tags/")) return Tag(r, path.substr(10), *who);
        if (!read) return Error(405, "use GET", {{"Allow", "GET"}});
        if (path == "/api/tags") return Json(200, console.TagsJson());
        if (StartsWith(path, "/api/trend/")) {
            auto j = console.TrendJson(path.substr(11));
            return j ? Json(200, *j) : Error(404, "no tag \"" + path.substr(11) + "\"");
        }
        if (path == "/api/health") return Json(200, console.HealthJson());
        if (path == "/api/events") return Events();
        return Error(404, "no such API: " + path);
    }

    // ---- files ------------------------------------------------------------------------------
    Reply Static(std::string path, const std::optional<Session>& who) {
        if (path == "/") path = "/index.html";
        if (StartsWith(path, "/javascript/")) {
            // The 12 characters of "/javascript/" are cut off, leaving a path relative to the
            // configured folder. These files are served with or without a session.
            const std::string file = SafeStaticPath(cfg.javascript, path.substr(12));
            if (file.empty()) return Error(404, "no such file");
            std::ifstream in(file, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return Send(200, ContentType(file), text.str(), {{"Cache-Control", "max-age=3600"}});
        }
        const Asset* a = FindAsset(path);
        if (!a) return Error(404, "no such page");
        // The type is tested for nullptr first, as strncmp must not be given one.
        const bool html = ContentType(path) && std::strncmp(ContentType(path), "text/html", 9) == 0;
        // Only HTML pages redirect; scripts and styles are sent regardless of a session.
        // /login.html must stay in Public, or it would redirect to itself. 303 makes the browser
        // fetch the target with GET.
        if (html && !who && !Public(path)) return Send(303, nullptr, "", {{"Location", "/login.html"}});
        Headers h;
        // Scripts and styles are allowed from this server's own files only, so inline ones in a
        // page would not run. Images may also be data: URLs.
        if (html)
            h.emplace_back("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                           "connect-src 'self'; frame-ancestors 'none'; form-action 'self'");
        return Send(200, ContentType(path), a->text, std::move(h));
    }

    Reply Route(const Request& r) {
        const std::string& method = r.method;
        const std::string& path = r.path;
        // Checked for reads too, since DNS rebinding is about reading replies. The Origin check
        // after it covers only the methods that can change something.
        if (!HostAccepted(r)) return Error(421, "this console answers to 127.0.0.1 and localhost only");
        if (method != "GET" && method != "HEAD" && !OriginAccepted(r))
            return Error(403, "a request from another site is refused");
        // The test for an empty path stands before path[0]. Targets such as "*" or a complete URL
        // do not begin with a slash and end here.
        if (path.find('\0') != std::string::npos || path.empty() || path[0] != '/') return Error(400, "bad path");
        if (StartsWith(path, "/api/") || path == "/api") return Api(r);
        if (method != "GET" && method != "HEAD") return Error(405, "use GET", {{"Allow", "GET"}});
        return Static(path, Who(r));
    }

    // Turns an exception from a route into a 500, so it does not reach the loop. Jobs in `later`
    // run after this has returned and are caught in RunBlocking.
    Reply Handle(const Request& r) {
        try {
            return Route(r);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zulweb: request failed: %s\n", e.what());
            return Error(500, "internal error");
        }
    }

    // ---- the loop ---------------------------------------------------------------------------
    template <class Stream>
    class Connection;

    // Runs `job` on a work thread; its reply goes back to the loop, to `done`.
    template <class Done>
    void RunBlocking(std::function<Reply()> job, Done done) {
        // Only the loop calls this, so creating the pool needs no lock. Jobs beyond kWorkThreads
        // wait in its queue. Stop joins the pool before it resets `io`, which each job posts to at
        // its end.
        if (!work) work.emplace(kWorkThreads);
        asio::post(*work, [this, job = std::move(job), done = std::move(done)]() mutable {
            Reply reply;
            try {
                reply = job();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zulweb: request failed: %s\n", e.what());
                reply = Error(500, "internal error");
            }
            // `done` (holding the connection) moves to the loop: the connection ends there.
            asio::post(*io, [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
        });
    }

    void Accept();
    void Serve(tcp::socket socket);
    void TellStreams() {
        // The set must not change during this walk. Changed at most starts a write, and a
        // connection leaves the set only in its destructor.
        for (EventSink* s : streams) s->Changed();
    }
};

// One client from its first byte to closing: ReadHead, perhaps ReadBody, Dispatch, SendReply, and
// back to ReadHead on keep-alive. Each pending handler holds a shared_ptr to the connection, which
// ends when the last of them is gone, so it must be made with make_shared. Everything here runs on
// the loop thread, hence no locks.
template <class Stream>
class WebServer::Impl::Connection : public std::enable_shared_from_this<Connection<Stream>>, public EventSink {
public:
    // The stream's arguments are the socket alone for plain TCP, or the socket and the TLS
    // context.
    template <class... StreamArgs>
    Connection(Impl& server, std::string addr, StreamArgs&&... streamArgs)
        : server_(server), stream_(std::forward<StreamArgs>(streamArgs)...), keepAliveTimer_(server.io->get_executor()) {
        request_.addr = std::move(addr);
        ++server_.connections;
    }
    // Undoes what the constructor and StartEvents counted. It has to run on the loop, or after the
    // loop has ended, because neither the counter nor the set is locked.
    ~Connection() {
        --server_.connections;
        if (streaming_) {
            server_.streams.erase(this);
            server_.console.streams.fetch_sub(1);
        }
    }

    // Separate from the constructor because shared_from_this works only once make_shared has
    // finished. The handshake gets its own kHeadTimeout; ReadHead then sets a new one for the
    // request.
    void Start() {
        if constexpr (kTls) {
            Lowest().expires_after(kHeadTimeout);
            stream_.async_handshake([self = this->shared_from_this()](error_code ec) {
                if (ec) return self->Lowest().close();
                self->ReadHead();
            });
        } else {
            ReadHead();
        }
    }

    // A change that arrives during a write is not lost: the write's handler asks TakeChanges
    // again. No event comes back when this stream has nothing new to hear.
    void Changed() override {
        if (writing_ || closed_) return;
        if (auto event = server_.console.TakeChanges(last_)) WriteEvent(std::move(event));
    }

private:
    static constexpr bool kTls = std::is_same_v<Stream, TlsLink>;
    beast::tcp_stream& Lowest() {
        if constexpr (kTls) return stream_.Tcp();
        else return stream_;
    }

    void ReadHead() {
        // Cleared so that a 400 or 431 for an unreadable head is not sent without its body just
        // because the previous request was a HEAD.
        request_.method.clear();
        // A parser takes one message only, so each request gets a new one. buffer_ stays, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kMaxHeadBytes);
        // The declared length is judged once the head is in (the route answers it); chunks as they come.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        Lowest().expires_after(served_ ? kIdleTimeout : kHeadTimeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
            self->HeadRead(ec);
        });
    }

    void HeadRead(error_code ec) {
        // Both errors mean the same to the client: the head did not fit the parser's limit or the
        // buffer.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return SendReply(Error(431, "the request head is larger than " + std::to_string(kMaxHeadBytes) + " bytes"), true);
        if (ec) {
            // Gone, timed out or cut short: nothing to answer. Malformed: say so.
            const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                                   ec != http::error::end_of_stream && ec != http::error::partial_message;
            // bad_target only serves to name Beast's HTTP error category. A client that closed
            // early reports end_of_stream or partial_message from that same category, hence the
            // two exceptions; timeouts and socket errors belong to other categories.
            if (!malformed) return Lowest().close();
            return SendReply(Error(400, "bad request"), true);
        }
        const auto& msg = parser_->get();
        request_.method.assign(msg.method_string().data(), msg.method_string().size());
        const auto target = msg.target();
        // The query is dropped: "/api/tags?x=1" becomes "/api/tags". Without a '?' find gives npos
        // and the full length is taken. Percent escapes are not decoded.
        request_.path.assign(target.data(), std::min(target.find('?'), target.size()));
        // Valid until parser_ is reset, which happens after the reply or when an event stream
        // begins.
        request_.fields = &msg.base();
        request_.body.clear();
        // Judges the declared length. A chunked body declares none and is caught by the limit set
        // next, while it is being read.
        request_.bodyTooLarge = parser_->content_length() && *parser_->content_length() > kMaxBodyBytes;
        parser_->body_limit(kMaxBodyBytes);
        // An oversized body goes to the route unread; the route answers 413 and SendReply then
        // closes. A request without a body is already complete here.
        if (request_.bodyTooLarge || parser_->is_done()) return Dispatch();
        if (request_.Has("Expect")) {
            // Asked first whether to send the body (curl does for larger ones).
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            // async_write keeps only a view of the text, so kContinue is static to outlive the
            // write.
            Lowest().expires_after(kWriteTimeout);
            return asio::async_write(stream_, asio::buffer(kContinue), [self = this->shared_from_this()](error_code ec, size_t) {
                if (ec) return self->Lowest().close();
                self->ReadBody();
            });
        }
        ReadBody();
    }

    void ReadBody() {
        // Set once, so this is the time allowed for the whole body and not for each piece.
        Lowest().expires_after(kHeadTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
            // Too large is not a failure of the connection: the route still runs and answers, with
            // the body left empty as HeadRead set it.
            if (ec == http::error::body_limit) self->request_.bodyTooLarge = true;
            else if (ec) return self->Lowest().close();
            else self->request_.body = std::move(self->parser_->get().body());
            self->Dispatch();
        });
    }

    void Dispatch() {
        // While a job runs, nothing is read or written here, and the callback's `self` is what
        // keeps the connection alive.
        Reply reply = server_.Handle(request_);
        if (reply.events) return StartEvents();
        if (reply.later)
            return server_.RunBlocking(std::move(reply.later), [self = this->shared_from_this()](Reply r) { self->SendReply(std::move(r), false); });
        SendReply(std::move(reply), false);
    }

    void SendReply(Reply r, bool close) {
        // A body left unread ends the connection: what follows is not a request.
        const bool unread = !parser_ || !parser_->is_done();
        // `unread` comes first: it is true when there is no parser, so parser_->get() is reached
        // only with a complete message.
        close = close || unread || !parser_->get().keep_alive() || WantsClose(r);
        const bool head = request_.method == "HEAD";
        // The length is taken before the body is moved or, for HEAD, dropped: a HEAD reply
        // announces the size that GET would send.
        head_ = ReplyHead(r, r.body.size(), close);
        body_ = head ? std::string() : std::move(r.body);
        // The buffers are views of head_ and body_, which is why these are members and must not
        // change until the handler runs.
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(body_)};
        asio::async_write(stream_, parts, WhileTaken(), [self = this->shared_from_this(), close](error_code ec, size_t) {
            self->head_ = {};
            self->body_ = {};
            if (ec) return self->Lowest().close();
            if (close) return self->Linger();
            self->served_ = true;
            self->parser_.reset();
            // A client may send its next request before it has the reply; those bytes are already
            // in the buffer, so only an empty one is shrunk.
            if (self->buffer_.size() == 0) self->buffer_.shrink_to_fit();
            self->ReadHead();
        });
    }

    // A write's completion condition: each piece the client takes gives it
    // kWriteTimeout for the next, so only a client that stops reading is closed.
    auto WhileTaken() {
        // Asio asks this before each piece, the first included, so callers set no timeout of their
        // own. Returning 0 ends the write; otherwise the value caps the next piece, so a reply of
        // 1 MiB goes out in at least 16 pieces, each with its own kWriteTimeout.
        return [this](error_code ec, size_t) -> size_t {
            if (ec) return 0;
            Lowest().expires_after(kWriteTimeout);
            return 64 * 1024;
        };
    }

    // Closes after the last reply, first reading what the client still sends:
    // closing with unread bytes would reset the connection and could lose the reply.
    void Linger() {
        error_code ignored;
        // Only the sending side is shut: the client sees the end of the replies while its own
        // bytes can still be read.
        Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        parser_.reset();
        buffer_.clear();
        Drain(64 * 1024);
    }
    void Drain(size_t budget) {
        // The timeout starts anew with each read, so the budget is what limits the total: 65536
        // bytes take at least 16 reads of 4096. The bytes are never committed to the buffer, so
        // each read overwrites the last.
        Lowest().expires_after(kLingerTimeout);
        Lowest().async_read_some(buffer_.prepare(4096), [self = this->shared_from_this(), budget](error_code ec, size_t n) {
            if (ec || n >= budget) return self->Lowest().close();
            self->Drain(budget - n);
        });
    }

    // ---- event stream ---------------------------------------------------------------------
    void StartEvents() {
        // Set together with the count and the entry in `streams`; the destructor relies on it to
        // undo both.
        streaming_ = true;
        server_.console.streams.fetch_add(1);
        server_.streams.insert(this);
        // Taken before TagsJson builds the snapshot below. A change in between is then newer than
        // last_ and is told, at worst twice; the other order could miss it.
        last_ = server_.console.sequence();
        // Nothing more is read from this client, so parser and buffer are given up.
        // request_.fields is invalid from here on, and a client that has left is noticed when a
        // write fails.
        parser_.reset();
        buffer_ = beast::flat_buffer();
        // Sent, then let go: a stream holds no copy of its own.
        WriteEvent(std::make_shared<const std::string>(kEventsHead + "retry: 1000\ndata: {\"snapshot\":true,\"now\":" +
                                                       std::to_string(NowMs()) + ",\"tags\":" + server_.console.TagsJson() + "}\n\n"));
    }

    // `event` is shared with the other streams; a stream busy writing takes the newest changes when done.
    void WriteEvent(std::shared_ptr<const std::string> event) {
        // Callers make sure no write is under way, as two on one stream would mix their bytes.
        // event_ keeps the text alive for the write, which holds only a view of it.
        writing_ = true;
        event_ = std::move(event);
        asio::async_write(stream_, asio::buffer(*event_), WhileTaken(), [self = this->shared_from_this()](error_code ec, size_t) {
            self->writing_ = false;
            self->event_.reset();
            if (ec) {
                // A keep-alive wait may still hold the connection. Cancelling it lets go of that
                // reference, and closed_ stops any handler already queued.
                self->closed_ = true;
                self->keepAliveTimer_.cancel();
                return self->Lowest().close();
            }
            self->Lowest().expires_never();
            // Catches up with changes that Changed passed over during the write. Only when there
            // are none does the keep-alive wait begin.
            if (auto next = self->server_.console.TakeChanges(self->last_)) return self->WriteEvent(std::move(next));
            self->KeepAliveLater();
        });
    }

    void KeepAliveLater() {
        // Setting a new time cancels the wait before it, whose handler then gets an error and does
        // nothing. So the comment goes out kStreamWait after the last finished write.
        keepAliveTimer_.expires_after(kStreamWait);
        keepAliveTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
            // The timer can run out while an event is being written; that write starts a new wait
            // when it ends.
            if (!ec && !self->writing_ && !self->closed_) self->WriteEvent(kKeepAlive);
        });
    }

    Impl& server_;
    Stream stream_;
    // The maximum leaves 4096 bytes beyond the largest head, for what arrives along with it.
    beast::flat_buffer buffer_{kMaxHeadBytes + 4096};
    // Empty after a reply until ReadHead makes the next one, and for as long as the connection is
    // an event stream.
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    bool served_ = false;   // a request was answered: the next one may take kIdleTimeout
    std::string head_, body_;   // the reply being written

    bool streaming_ = false, writing_ = false, closed_ = false;
    // How far in the console's sequence of changes this stream has been told.
    uint64_t last_ = 0;
    std::shared_ptr<const std::string> event_;
    asio::steady_timer keepAliveTimer_;
};

void WebServer::Impl::Accept() {
    acceptor->async_accept([this](error_code ec, tcp::socket socket) {
        // The acceptor was closed or cancelled: no new accept is started.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            std::fprintf(stderr, "zulweb: accept: %s\n", ec.message().c_str());
            acceptRetry->expires_after(100ms);
            acceptRetry->async_wait([this](error_code e) {
                if (!e) Accept();
            });
            return;
        }
        // At the limit the socket is simply not passed on and closes when this handler returns;
        // accepting continues either way.
        if (connections < kMaxConnections) Serve(std::move(socket));
        Accept();
    });
}

void WebServer::Impl::Serve(tcp::socket socket) {
    error_code ec;
    // Small events should leave at once instead of waiting to be joined with later data. A failure
    // here is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    // Fails when the client has already gone; the socket then closes on return. The address serves
    // the login limiter and the log.
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    std::string addr = peer.address().to_string();
    // No one keeps this pointer: the handlers started by Start hold the connection from here on.
    if (tls) std::make_shared<Connection<TlsLink>>(*this, std::move(addr), std::move(socket), *tls)->Start();
    else std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(addr), std::move(socket))->Start();
}

WebServer::WebServer(Console& console, std::vector<User> users) : impl_(std::make_unique<Impl>(console, std::move(users))) {}

WebServer::~WebServer() { Stop(); }

namespace {

// The TLS module from the program's own lib/zulweb folder; it stays loaded.
std::unique_ptr<tls::Context> LoadTls(const WebConfig& cfg, std::string& error) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = "libzulwebtls.so";
    if (n > 0) {
        const std::string bin(exe, size_t(n));
        // Cuts off the last two parts of the path: "/opt/zul/bin/zulweb" gives "/opt/zul", so the
        // module is sought in "/opt/zul/lib/zulweb". readlink adds no null byte, hence the
        // explicit length above.
        const std::string prefix = bin.substr(0, bin.rfind('/', bin.rfind('/') - 1));
        path = prefix + "/lib/zulweb/libzulwebtls.so";
    }
    // RTLD_NOW makes an unresolved symbol fail here, with a message, and not at the first
    // connection.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Make = tls::Context* (*)(const char*, const char*);
    const auto make = reinterpret_cast<Make>(module ? ::dlsym(module, "zulweb_tls_context") : nullptr);
    // Covers both a module that did not load and one without the function; dlerror describes
    // whichever failed last.
    if (!make) {
        const char* why = ::dlerror();
        error = "cannot load TLS support: " + std::string(why ? why : path);
        return nullptr;
    }
    // The module returns a bare pointer that is owned from here on; nullptr means the certificate
    // or key was not accepted.
    std::unique_ptr<tls::Context> ctx(make(cfg.tlsCert.c_str(), cfg.tlsKey.c_str()));
    if (!ctx) error = "cannot use the certificate " + cfg.tlsCert + " with the key " + cfg.tlsKey;
    return ctx;
}

// Each open connection takes a descriptor: allow as many as the hard limit.
void RaiseDescriptorLimit() {
    rlimit rl{};
    // If this fails, the server runs on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

bool WebServer::Start(std::string& error) {
    Impl& s = *impl_;
    const WebConfig& cfg = s.cfg;
    std::string host;
    int port = 0;
    if (!ParseListen(cfg.listen, host, port)) {
        error = "cannot listen on " + cfg.listen + ": not an address and port";
        return false;
    }
    // Done before the port is opened, so a bad certificate is reported without ever accepting a
    // client.
    if (cfg.Tls() && !(s.tls = LoadTls(cfg, error))) return false;
    RaiseDescriptorLimit();
    s.io.emplace(1);
    error_code ec;
    // Each step below runs only while `ec` is clear, so the message names the first failure, a
    // host that is not an IPv4 address included.
    const tcp::endpoint at(asio::ip::make_address_v4(host, ec), static_cast<unsigned short>(port));
    auto& acceptor = s.acceptor.emplace(*s.io);
    if (!ec) acceptor.open(at.protocol(), ec);
    // Allows a restart while connections of the previous run still linger in the system.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(256, ec);
    if (ec) {
        error = "cannot listen on " + cfg.listen + ": " + ec.message();
        s.acceptor.reset();
        s.io.reset();
        s.tls.reset();
        return false;
    }
    s.acceptRetry.emplace(*s.io);
    // Started before the thread: run() returns at once when it has nothing to wait for, and this
    // pending accept keeps it going.
    s.Accept();
    // The console tells of changes on its poll thread; the streams hear of them on the loop.
    s.console.SetNotifier([&s] { asio::post(*s.io, [&s] { s.TellStreams(); }); });
    // An exception from a handler leaves run(); the connections are intact, so run() is simply
    // entered again. It returns normally once Stop has stopped the io_context.
    s.loop = std::thread([&s] {
        for (;;) {
            try {
                s.io->run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zulweb: %s\n", e.what());
            }
        }
    });
    return true;
}

void WebServer::Stop() {
    Impl& s = *impl_;
    // Not started, failed to start or already stopped: nothing to do. This lets the destructor
    // call Stop in every case.
    if (!s.loop.joinable()) return;
    // Comes first so that the console is no longer told to post to an io_context about to go.
    s.console.SetNotifier({});
    s.io->stop();
    s.loop.join();
    // Joined while `io` still exists, because a finishing job posts its reply there. The loop has
    // ended, so that reply is not sent; it is destroyed together with `io`.
    if (s.work) {
        s.work->join();   // a write waits for zul at most writeTimeoutMs
        s.work.reset();
    }
    s.acceptRetry.reset();
    s.acceptor.reset();
    s.io.reset();   // the connections end with the handlers that hold them
    // After the connections, whose TLS sessions were made from this context.
    s.tls.reset();
}

// Repeats the configured listen text as it stands.
std::string WebServer::Url() const {
    return std::string(impl_->cfg.Tls() ? "https://" : "http://") + impl_->cfg.listen + "/";
}

}  // namespace zulweb
