#include "webserver.h"

#include "body.h"

#include <civetweb.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <climits>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace zulweb {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr const char* kCookie = "zulweb_session";
constexpr auto kStreamWait = std::chrono::seconds(10);   // a keep-alive comment at least this often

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

uint64_t NowMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

std::string ErrorJson(const std::string& text) { return "{\"error\":" + zulmqtt::JsonString(text) + "}"; }

bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

const Asset* FindAsset(const std::string& path) {
    for (size_t i = 0; i < kAssetCount; ++i)
        if (path == kAssets[i].path) return &kAssets[i];
    return nullptr;
}

// Pages shown before login.
bool Public(const std::string& path) { return path == "/login.html" || path == "/login.js" || path == "/style.css"; }

}  // namespace

std::string SafeStaticPath(const std::string& root, const std::string& rel) {
    if (rel.empty() || rel.size() > 200 || rel[0] == '/') return {};
    for (char c : rel)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '-' && c != '_') return {};
    if (rel.find("..") != std::string::npos || rel.find("//") != std::string::npos || !ContentType(rel)) return {};
    // Links inside Debian's folder point to other packages' files: resolved,
    // the file must still be a regular file under /usr/share.
    char real[PATH_MAX], realRoot[PATH_MAX];
    if (!::realpath((root + "/" + rel).c_str(), real) || !::realpath(root.c_str(), realRoot)) return {};
    struct stat st{};
    if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::string r = real, base = realRoot;
    if (StartsWith(r, base + "/") || StartsWith(r, "/usr/share/")) return r;
    return {};
}

struct WebServer::Impl {
    Impl(Console& c, std::vector<User> u)
        : console(c), cfg(c.config()), users(std::move(u)), loginRequired(!cfg.users.empty()),
          sessions(std::chrono::minutes(cfg.sessionMinutes)), localCsrf(RandomToken()) {
        std::string err;
        dummyHash = HashPassword(RandomToken(8), err);
    }

    Console& console;
    const WebConfig& cfg;
    std::vector<User> users;
    bool loginRequired;
    Sessions sessions;
    LoginLimiter limiter;
    std::string localCsrf;   // without login: one token for the process
    std::string dummyHash;   // checked for unknown users, so they take as long as known ones
    std::mutex hashMutex;    // one password check at a time bounds the CPU a guesser takes
    mg_context* ctx = nullptr;

    // ---- responses ---------------------------------------------------------------------
    static int Send(mg_connection* c, int status, const char* type, const std::string& body, const Headers& extra = {}) {
        mg_response_header_start(c, status);
        if (type) mg_response_header_add(c, "Content-Type", type, -1);
        mg_response_header_add(c, "Content-Length", std::to_string(body.size()).c_str(), -1);
        mg_response_header_add(c, "Cache-Control", "no-store", -1);
        mg_response_header_add(c, "X-Content-Type-Options", "nosniff", -1);
        mg_response_header_add(c, "X-Frame-Options", "DENY", -1);
        mg_response_header_add(c, "Referrer-Policy", "no-referrer", -1);
        for (const auto& [k, v] : extra) mg_response_header_add(c, k.c_str(), v.c_str(), -1);
        mg_response_header_send(c);
        if (std::strcmp(mg_get_request_info(c)->request_method, "HEAD") != 0) mg_write(c, body.data(), body.size());
        return status;
    }
    static int Json(mg_connection* c, int status, const std::string& body, const Headers& extra = {}) {
        return Send(c, status, "application/json", body, extra);
    }
    static int Error(mg_connection* c, int status, const std::string& text, const Headers& extra = {}) {
        return Json(c, status, ErrorJson(text), extra);
    }

    // ---- who is asking -------------------------------------------------------------------
    std::optional<Session> Who(mg_connection* c) {
        if (!loginRequired) return Session{"local", Role::operator_, localCsrf, {}};
        const char* cookies = mg_get_header(c, "Cookie");
        char token[128];
        if (!cookies || mg_get_cookie(cookies, kCookie, token, sizeof token) <= 0) return std::nullopt;
        return sessions.Find(token);
    }

    // On loopback, a page of another site must not reach us through a name
    // that resolves to 127.0.0.1 (DNS rebinding): the Host must be ours.
    bool HostAccepted(mg_connection* c) const {
        if (!cfg.Loopback()) return true;
        const char* h = mg_get_header(c, "Host");
        if (!h) return true;   // HTTP/1.0 clients; browsers always send it
        std::string host = h;
        if (host.rfind("[::1]", 0) == 0) return true;
        if (const size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
        return host == "localhost" || StartsWith(host, "127.");
    }

    // A browser's request from another site names it in Origin.
    bool OriginAccepted(mg_connection* c) const {
        const char* origin = mg_get_header(c, "Origin");
        const char* host = mg_get_header(c, "Host");
        if (!origin) return true;
        if (!host) return false;
        const std::string o = origin, h = host;
        return o == "http://" + h || o == "https://" + h;
    }

    static bool JsonBody(mg_connection* c) {
        const char* t = mg_get_header(c, "Content-Type");
        return t && strncasecmp(t, "application/json", 16) == 0;
    }

    // The body, up to kMaxBodyBytes; nullopt when it is larger.
    static std::optional<std::string> ReadBody(mg_connection* c) {
        const long long declared = mg_get_request_info(c)->content_length;
        if (declared > (long long)kMaxBodyBytes) return std::nullopt;
        std::string body;
        char buf[8192];
        for (;;) {
            const int n = mg_read(c, buf, sizeof buf);
            if (n <= 0) break;
            body.append(buf, size_t(n));
            if (body.size() > kMaxBodyBytes) return std::nullopt;
        }
        return body;
    }

    // ---- the API ----------------------------------------------------------------------------
    int Login(mg_connection* c) {
        const std::string addr = mg_get_request_info(c)->remote_addr;
        if (const int wait = limiter.Admit(addr))
            return Error(c, 429, "too many login attempts, try again in " + std::to_string(wait) + " s",
                         {{"Retry-After", std::to_string(wait)}});
        if (!JsonBody(c)) return Error(c, 415, "the body must be JSON (Content-Type: application/json)");
        auto body = ReadBody(c);
        if (!body) return Error(c, 413, "the body is too large", {{"Connection", "close"}});
        const auto j = nlohmann::json::parse(*body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("user") || !j.contains("password") ||
            !j["user"].is_string() || !j["password"].is_string())
            return Error(c, 400, "the body must be {\"user\": \"...\", \"password\": \"...\"}");
        const std::string name = j["user"], password = j["password"];
        const User* user = nullptr;
        for (const auto& u : users)
            if (u.name == name) user = &u;
        bool ok;
        {
            std::lock_guard lock(hashMutex);
            ok = VerifyPassword(password, user ? user->hash : dummyHash) && user;
        }
        if (!ok) {
            limiter.Failed(addr);
            std::fprintf(stderr, "zulweb: failed login for \"%s\" from %s\n", name.substr(0, 64).c_str(), addr.c_str());
            return Error(c, 401, "wrong user name or password");
        }
        limiter.Succeeded(addr);
        const std::string token = sessions.Create(user->name, user->role);
        auto s = sessions.Find(token);
        std::string cookie = std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                             std::to_string(cfg.sessionMinutes * 60) + (cfg.Tls() ? "; Secure" : "");
        nlohmann::json out = {{"user", user->name}, {"role", RoleName(user->role)}, {"csrf", s->csrf}};
        return Json(c, 200, out.dump(), {{"Set-Cookie", cookie}});
    }

    int SessionInfo(mg_connection* c, const std::optional<Session>& who) {
        nlohmann::json out = {{"loginRequired", loginRequired}};
        if (who) out.update({{"user", who->user}, {"role", RoleName(who->role)}, {"csrf", who->csrf}});
        else out.update({{"user", nullptr}, {"role", nullptr}});
        return Json(c, 200, out.dump());
    }

    bool CsrfOk(mg_connection* c, const Session& who) const {
        const char* t = mg_get_header(c, "X-CSRF-Token");
        return t && SameSecret(t, who.csrf);
    }

    int Events(mg_connection* c) {
        if (console.streams.fetch_add(1) >= cfg.maxStreams) {
            console.streams.fetch_sub(1);
            return Error(c, 503, "too many event streams are open (" + std::to_string(cfg.maxStreams) + ")",
                         {{"Retry-After", "5"}});
        }
        struct Release {
            std::atomic<int>& n;
            ~Release() { n.fetch_sub(1); }
        } release{console.streams};
        mg_response_header_start(c, 200);
        mg_response_header_add(c, "Content-Type", "text/event-stream", -1);
        mg_response_header_add(c, "Cache-Control", "no-store", -1);
        mg_response_header_add(c, "X-Content-Type-Options", "nosniff", -1);
        mg_response_header_send(c);
        uint64_t last = console.sequence();
        {
            // Sent, then let go: a stream holds no copy of its own.
            const std::string snapshot = "retry: 1000\ndata: {\"snapshot\":true,\"now\":" + std::to_string(NowMs()) +
                                         ",\"tags\":" + console.TagsJson() + "}\n\n";
            if (mg_write(c, snapshot.data(), snapshot.size()) <= 0) return 200;
        }
        static const std::string kKeepAlive = ": keep-alive\n\n";
        while (!console.stopping()) {
            const auto event = console.WaitChanges(last, kStreamWait);   // shared by the streams that kept up
            const std::string& msg = event ? *event : kKeepAlive;
            if (mg_write(c, msg.data(), msg.size()) <= 0) break;   // the client has gone
        }
        return 200;
    }

    int Tag(mg_connection* c, const std::string& method, const std::string& name, const Session& who) {
        if (method == "GET" || method == "HEAD") {
            auto j = console.TagJson(name);
            return j ? Json(c, 200, *j) : Error(c, 404, "no tag \"" + name + "\"");
        }
        if (method != "POST") return Error(c, 405, "use GET or POST", {{"Allow", "GET, POST"}});
        if (who.role != Role::operator_) return Error(c, 403, "writing needs the operator role");
        if (!CsrfOk(c, who)) return Error(c, 403, "missing or wrong X-CSRF-Token header (see GET /api/session)");
        if (!JsonBody(c)) return Error(c, 415, "the body must be JSON (Content-Type: application/json)");
        auto body = ReadBody(c);
        if (!body)
            return Json(c, 413, WriteOutcome{413, kBadPayload, "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes, nothing written"}.Json(),
                        {{"Connection", "close"}});
        const WriteOutcome w = console.Write(name, *body);
        std::fprintf(stderr, "zulweb: %s wrote tag \"%s\": %d %s\n", who.user.c_str(), name.c_str(), w.result, w.text.c_str());
        return Json(c, w.http, w.Json());
    }

    int Api(mg_connection* c, const std::string& method, const std::string& path) {
        const auto who = Who(c);
        if (path == "/api/session") return SessionInfo(c, who);
        if (path == "/api/login") {
            if (method != "POST") return Error(c, 405, "use POST", {{"Allow", "POST"}});
            if (!loginRequired) return Error(c, 404, "no login here: this console is on loopback without users");
            return Login(c);
        }
        if (!who) return Error(c, 401, "log in first (POST /api/login)");
        if (path == "/api/logout") {
            if (method != "POST") return Error(c, 405, "use POST", {{"Allow", "POST"}});
            if (!CsrfOk(c, *who)) return Error(c, 403, "missing or wrong X-CSRF-Token header");
            const char* cookies = mg_get_header(c, "Cookie");
            char token[128];
            if (cookies && mg_get_cookie(cookies, kCookie, token, sizeof token) > 0) sessions.Remove(token);
            return Json(c, 200, "{}", {{"Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"}});
        }
        const bool read = method == "GET" || method == "HEAD";
        if (StartsWith(path, "/api/tags/")) return Tag(c, method, path.substr(10), *who);
        if (!read) return Error(c, 405, "use GET", {{"Allow", "GET"}});
        if (path == "/api/tags") return Json(c, 200, console.TagsJson());
        if (StartsWith(path, "/api/trend/")) {
            auto j = console.TrendJson(path.substr(11));
            return j ? Json(c, 200, *j) : Error(c, 404, "no tag \"" + path.substr(11) + "\"");
        }
        if (path == "/api/health") return Json(c, 200, console.HealthJson());
        if (path == "/api/events") return Events(c);
        return Error(c, 404, "no such API: " + path);
    }

    // ---- files ------------------------------------------------------------------------------
    int Static(mg_connection* c, std::string path, const std::optional<Session>& who) {
        if (path == "/") path = "/index.html";
        if (StartsWith(path, "/javascript/")) {
            const std::string file = SafeStaticPath(cfg.javascript, path.substr(12));
            if (file.empty()) return Error(c, 404, "no such file");
            std::ifstream in(file, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return Send(c, 200, ContentType(file), text.str(), {{"Cache-Control", "max-age=3600"}});
        }
        const Asset* a = FindAsset(path);
        if (!a) return Error(c, 404, "no such page");
        const bool html = ContentType(path) && std::strncmp(ContentType(path), "text/html", 9) == 0;
        if (html && !who && !Public(path)) return Send(c, 303, nullptr, "", {{"Location", "/login.html"}});
        Headers h;
        if (html)
            h.emplace_back("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                           "connect-src 'self'; frame-ancestors 'none'; form-action 'self'");
        return Send(c, 200, ContentType(path), a->text, h);
    }

    int Handle(mg_connection* c) {
        const mg_request_info* ri = mg_get_request_info(c);
        const std::string method = ri->request_method ? ri->request_method : "";
        const std::string path = ri->local_uri_raw ? ri->local_uri_raw : "";
        if (!HostAccepted(c)) return Error(c, 421, "this console answers to 127.0.0.1 and localhost only");
        if (method != "GET" && method != "HEAD" && !OriginAccepted(c))
            return Error(c, 403, "a request from another site is refused");
        if (path.find('\0') != std::string::npos || path.empty() || path[0] != '/') return Error(c, 400, "bad path");
        if (StartsWith(path, "/api/") || path == "/api") return Api(c, method, path);
        if (method != "GET" && method != "HEAD") return Error(c, 405, "use GET", {{"Allow", "GET"}});
        return Static(c, path, Who(c));
    }

    static int Handler(mg_connection* c, void* self) {
        try {
            return static_cast<Impl*>(self)->Handle(c);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zulweb: request failed: %s\n", e.what());
            return Error(c, 500, "internal error");
        }
    }

    // OpenSSL is loaded only when TLS is configured (about 1.7 MiB resident
    // otherwise): its three calls here are looked up in the library loaded for civetweb.
    void* ssl = nullptr;

    static int InitSsl(void* sslCtx, void* self) {
        const Impl& impl = *static_cast<Impl*>(self);
        const WebConfig& cfg = impl.cfg;
        using Chain = int (*)(SSL_CTX*, const char*);
        using Key = int (*)(SSL_CTX*, const char*, int);
        using Check = int (*)(const SSL_CTX*);
        const auto chain = reinterpret_cast<Chain>(impl.ssl ? ::dlsym(impl.ssl, "SSL_CTX_use_certificate_chain_file") : nullptr);
        const auto key = reinterpret_cast<Key>(impl.ssl ? ::dlsym(impl.ssl, "SSL_CTX_use_PrivateKey_file") : nullptr);
        const auto check = reinterpret_cast<Check>(impl.ssl ? ::dlsym(impl.ssl, "SSL_CTX_check_private_key") : nullptr);
        if (!chain || !key || !check) {
            std::fprintf(stderr, "zulweb: OpenSSL could not be loaded\n");
            return -1;
        }
        auto* ctx = static_cast<SSL_CTX*>(sslCtx);
        if (chain(ctx, cfg.tlsCert.c_str()) != 1 || key(ctx, cfg.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 || check(ctx) != 1) {
            std::fprintf(stderr, "zulweb: cannot use the certificate %s with the key %s\n", cfg.tlsCert.c_str(), cfg.tlsKey.c_str());
            return -1;
        }
        return 1;
    }
};

WebServer::WebServer(Console& console, std::vector<User> users) : impl_(std::make_unique<Impl>(console, std::move(users))) {}

WebServer::~WebServer() { Stop(); }

namespace {

#define ZULWEB_STR2(x) #x
#define ZULWEB_STR(x) ZULWEB_STR2(x)

// OpenSSL under the names civetweb looks for (see sslshim.c), from the
// program's own lib/zulweb folder; without them civetweb tries the system's.
// The handle OpenSSL's own calls are found through.
void* LoadTlsShims() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    void* ssl = nullptr;
    if (n > 0) {
        exe[n] = '\0';
        std::string dir = exe;
        dir = dir.substr(0, dir.rfind('/'));
        dir = dir.substr(0, dir.rfind('/')) + "/lib/zulweb/";
        for (const char* name : {"libzulwebcrypto.so", "libzulwebssl.so"})
            if (!(ssl = ::dlopen((dir + name).c_str(), RTLD_NOW | RTLD_LOCAL)))
                std::fprintf(stderr, "zulweb: %s%s: %s\n", dir.c_str(), name, ::dlerror());
    }
    return ssl ? ssl : ::dlopen("libssl.so." ZULWEB_STR(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

bool WebServer::Start(std::string& error) {
    const WebConfig& cfg = impl_->cfg;
    if (cfg.Tls()) impl_->ssl = LoadTlsShims();
    mg_init_library(cfg.Tls() ? MG_FEATURES_TLS : 0);
    const std::string ports = cfg.listen + (cfg.Tls() ? "s" : "");
    const std::string threads = std::to_string(cfg.threads);
    const char* options[] = {"listening_ports", ports.c_str(),
                             "num_threads", threads.c_str(),
                             "request_timeout_ms", "10000",
                             "enable_keep_alive", "yes",
                             "keep_alive_timeout_ms", "5000",
                             "max_request_size", "8192",
                             "connection_queue", "50",
                             "listen_backlog", "256",
                             "tcp_nodelay", "1",
                             "enable_directory_listing", "no",
                             "access_control_allow_origin", "",
                             "ssl_protocol_version", "4",
                             nullptr};
    mg_callbacks cb{};
    cb.log_message = [](const mg_connection*, const char* message) {
        std::fprintf(stderr, "zulweb: %s\n", message);
        return 1;
    };
    if (cfg.Tls()) cb.init_ssl = &Impl::InitSsl;
    mg_init_data init{&cb, impl_.get(), options};
    char text[256] = "";
    unsigned code = 0;
    mg_error_data err{&code, text, sizeof text};
    impl_->ctx = mg_start2(&init, &err);
    if (!impl_->ctx) {
        error = "cannot listen on " + cfg.listen + ": " + text;
        return false;
    }
    mg_set_request_handler(impl_->ctx, "/", &Impl::Handler, impl_.get());
    return true;
}

void WebServer::Stop() {
    if (!impl_->ctx) return;
    mg_stop(impl_->ctx);
    impl_->ctx = nullptr;
    mg_exit_library();
}

std::string WebServer::Url() const {
    return std::string(impl_->cfg.Tls() ? "https://" : "http://") + impl_->cfg.listen + "/";
}

}  // namespace zulweb
