/*
 * Gives tests a real mosquitto broker, a real zulmqtt process and an MQTT client that records what
 * it receives. Broker and Bridge each keep a Child process and a temporary directory for its
 * configuration and log; their destructors kill the one and delete the other. Probe runs
 * libmosquitto's network thread, whose callbacks fill the message list under a mutex and wake the
 * test thread waiting on a condition variable. The broker has to be started before a Probe
 * connects, as that connection is not retried.
 */
#include "mqttharness.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace zulmqtt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp writes the chosen name over the X's, so it needs the string's own buffer. A failure
// gives an empty path, which the destructors test before deleting anything.
fs::path TempDir(const char* stem) {
    std::string tmpl = std::string("/tmp/") + stem + ".XXXXXX";
    return mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
}

// A missing file reads as empty text, so this can be called for an error message before any log
// exists.
std::string Tail(const fs::path& p, size_t bytes) {
    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// The caller owns the returned descriptor. SOCK_CLOEXEC keeps it out of programs spawned
// meanwhile.
int ConnectLocal(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool Accepts(int port) {
    const int fd = ConnectLocal(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The socket is
// closed again before the port is used, so the number is a good guess and not a reservation.
// Returns 0 on failure.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// ---- child processes ------------------------------------------------------------

bool Child::Spawn(const std::vector<std::string>& argv, const fs::path& log) {
    // A true result means that the fork worked. If execv fails, the child ends later with status
    // 127.
    pid_ = fork();
    if (pid_ == 0) {
        // Opened for appending, so a second start keeps the earlier output in the log.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) { dup2(fd, STDOUT_FILENO); dup2(fd, STDERR_FILENO); }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path to the program.
        execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers that the child inherited from the test
        // process; exit would run and flush them a second time.
        _exit(127);
    }
    return pid_ > 0;
}

int Child::Kill(int sig) {
    // Must come first: kill with a pid of -1 would signal every process the user may reach.
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    pid_t got = 0;
    // Waits up to 1000 times 10 ms, about 10 seconds, for the child to obey `sig`; after that it
    // is killed outright.
    for (int i = 0; i < 1000 && (got = waitpid(pid_, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (got == 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // Makes a second call return at once, so a destructor can follow an explicit Kill.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With WNOHANG, waitpid returns 0 just while the child is running; a pid or an error both mean
// that it is not.
bool Child::Alive() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

// ---- broker ----------------------------------------------------------------------

Broker::Broker() : dir_(TempDir("zulmqtt-broker")) {}

Broker::~Broker() {
    // Kill returns after the child has been waited for, so nothing writes into the directory while
    // it is removed. The error_code overload keeps remove_all from throwing on a filesystem error.
    proc_.Kill(SIGKILL);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool Broker::Start(std::string& error, int port) {
    // Another program may take a free port before the broker does: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Without a given port each attempt picks a new one; a given port is tried again as it is.
        port_ = port ? port : FreePort();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before mosquitto reads it.
        std::ofstream(dir_ / "mosquitto.conf")
            << "listener " << port_ << " 127.0.0.1\n"
            << "allow_anonymous true\npersistence false\nlog_dest stdout\nmax_queued_messages 100000\n";
        if (!proc_.Spawn({"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "mosquitto.log")) break;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && proc_.Alive() && !Accepts(port_)) std::this_thread::sleep_for(10ms);
        // An open port alone proves nothing, since another program may hold it while mosquitto has
        // already ended; the child must be alive too.
        if (proc_.Alive() && Accepts(port_)) return true;
        proc_.Kill(SIGKILL);
        if (port) std::this_thread::sleep_for(200ms);   // the same port: wait for it to come free
    }
    error = "mosquitto does not start: " + LogTail();
    return false;
}

std::string Broker::LogTail() const { return Tail(dir_ / "mosquitto.log"); }

// ---- bridge ----------------------------------------------------------------------

Bridge::Bridge(std::string binDir) : binDir_(std::move(binDir)), dir_(TempDir("zulmqtt-bridge")) {}

Bridge::~Bridge() {
    // SIGKILL cannot be caught, so zulmqtt's orderly shutdown, with its "offline" message, does
    // not happen here.
    proc_.Kill(SIGKILL);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Returns as soon as the process is forked. The bridge may not be connected yet, or may have
// refused the configuration; LogTail then holds its reason.
bool Bridge::Start(const std::string& configText, std::string& error) {
    std::ofstream(dir_ / "bridge.toml") << configText;
    if (!proc_.Spawn({binDir_ + "/zulmqtt", (dir_ / "bridge.toml").string()}, dir_ / "bridge.log")) {
        error = "cannot start zulmqtt";
        return false;
    }
    return true;
}

std::string Bridge::LogTail() const { return Tail(dir_ / "bridge.log"); }

// ---- probe -----------------------------------------------------------------------

Probe::Probe(std::string id, Hook hook) : hook_(std::move(hook)) {
    mosquitto_lib_init();
    // Passing `this` as user data is what lets the callbacks below, plain functions without
    // captures, find their Probe again.
    mosq_ = mosquitto_new(id.c_str(), true, this);
    // Correlation data and response topics exist only in MQTT 5, so the version has to be set
    // before connecting.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* props) {
        Message msg{m->topic, std::string(static_cast<const char*>(m->payload), size_t(m->payloadlen)), m->retain, {}};
        void* corr = nullptr;
        uint16_t len = 0;
        // The library returns an allocated copy of the property, which must be freed here once the
        // bytes are in the message.
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr, &len, false)) {
            msg.correlation.assign(static_cast<const char*>(corr), len);
            std::free(corr);
        }
        static_cast<Probe*>(self)->OnMessage(std::move(msg));
    });
    mosquitto_subscribe_v5_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
        auto* p = static_cast<Probe*>(self);
        std::lock_guard lock(p->mutex_);
        p->subscribed_ = true;
        p->cv_.notify_all();
    });
}

Probe::~Probe() {
    // The order is needed: loop_stop without force waits for the network thread, which ends
    // because of the disconnect. After that no callback can run on the client or this object while
    // they are destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
}

bool Probe::Connect(int port, std::string& error) {
    int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) error = std::string("probe: ") + mosquitto_strerror(rc);
    return rc == MOSQ_ERR_SUCCESS;
}

bool Probe::Subscribe(const std::string& pattern) {
    {
        // Cleared before the request goes out. Clearing it later could wipe out a quick answer,
        // and not clearing it would let an earlier subscription end the wait at once.
        std::lock_guard lock(mutex_);
        subscribed_ = false;
    }
    if (mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock lock(mutex_);
    // Returns when the broker has acknowledged the subscription, or gives up after 10 seconds, so
    // messages published afterwards are not missed.
    return cv_.wait_for(lock, 10s, [&] { return subscribed_; });
}

// True means that libmosquitto took the message, not that the broker has it. The properties remain
// the caller's, so they are freed whether or not the publish worked.
bool Probe::Publish(const std::string& topic, const std::string& payload, bool retain, const std::string& responseTopic,
                    const std::string& correlation) {
    mosquitto_property* props = nullptr;
    if (!responseTopic.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(), uint16_t(correlation.size()));
    const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, retain, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
}

void Probe::OnMessage(Message m) {
    // With a hook nothing is recorded, so Messages, Last and WaitFor find nothing. The hook runs
    // on the network thread without the lock.
    if (hook_) { hook_(m); return; }
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
}

// Returns copies, because the network thread may grow the list as soon as the lock is released.
std::vector<Message> Probe::Messages(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    std::vector<Message> out;
    for (const auto& m : messages_)
        if (m.topic == topic) out.push_back(m);
    return out;
}

std::optional<Message> Probe::Last(const std::string& topic) const {
    auto all = Messages(topic);
    if (all.empty()) return std::nullopt;
    return all.back();
}

// Messages that arrived before the call count as well. `seen` survives the wakeups, so each
// message is tested once. `test` runs with the mutex held and must not call back into this Probe.
bool Probe::WaitFor(const std::string& topic, const std::function<bool(const Message&)>& test, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    size_t seen = 0;
    return cv_.wait_for(lock, limit, [&] {
        for (; seen < messages_.size(); ++seen)
            if (messages_[seen].topic == topic && test(messages_[seen])) return true;
        return false;
    });
}

// Call this before the step under test when an older message would also satisfy WaitFor.
void Probe::Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

// A text search, not a JSON parser: it takes the first `"key":` and needs the colon right after
// the quote. {"value":12.5} gives 12.5 and "0x1F" gives 31, as strtod reads hex; an array gives
// nullopt, since "[" starts no number.
std::optional<double> JsonNumber(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    if (at == std::string::npos) return std::nullopt;
    const char* p = json.c_str() + at + k.size();
    if (*p == '"') ++p;   // a "0x.." string of a hex tag
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) return std::nullopt;
    return v;
}

}  // namespace zulmqtt::testing
