#include "bridge.h"

#include "values.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zulmqtt {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Error results of the bridge itself; zul's own codes are 0 and up.
enum : int {
    kUnknownTag = -1,
    kNotWritable = -2,
    kBadPayload = -3,
    kDoesNotFit = -4,
    kBusy = -5,
    kNoAnswer = -6,
    kRetainedSet = -7,
};

constexpr size_t kMaxWriteQueue = 64;
constexpr uint64_t kReadGap = 4096;          // bytes between two nodes still read in one go
constexpr uint64_t kMaxWindow = 1 << 20;     // bytes of one read
constexpr size_t kFifoHighWater = 32 * 1024; // bytes waiting in the FIFO before we pause
constexpr auto kResolveEvery = 200ms;        // retry of registers whose node is not in the map yet
constexpr auto kEdgeRenewEvery = 2s;         // log-ons renewed on a FIFO wake-up at most this often

void Log(const std::string& text) { std::fprintf(stderr, "zulmqtt: %s\n", text.c_str()); }

std::string ResultText(int code) {
    switch (code) {
    case 0: return "not yet read";
    case 1: return "done";
    case 2: return "time-out";
    case 3: return "device failure";
    default: return "code " + std::to_string(code);
    }
}

bool SameRegister(const RegRequest& a, const RegRequest& b) {
    constexpr uint32_t kNoRead = 1u << 9;
    return a.plcno == b.plcno && a.regid == b.regid && a.widthCode == b.widthCode && a.areaNo == b.areaNo &&
           (a.reqFlags & kNoRead) == (b.reqFlags & kNoRead) && a.addr == b.addr && a.width == b.width;
}

struct RegLess {
    bool operator()(const RegRequest& a, const RegRequest& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

uint64_t StampMs(const zul::OrgNode& n) { return uint64_t(n.stampSec) * 1000 + n.stampUsec / 1000; }

struct MosqDeleter {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
struct PropsDeleter {
    void operator()(mosquitto_property* p) const { mosquitto_property_free_all(&p); }
};
using Props = std::unique_ptr<mosquitto_property, PropsDeleter>;

// One distinct register, logged on once for all the tags that show it.
struct Reg {
    RegRequest req{};
    std::optional<zulctl::FilenoLease> lease;   // held for the bridge's life: log-off repeats the number
    uint16_t fileno = 0;
    bool loggedOn = false;
    uint32_t logOnOffset = 0;   // the OFFSET it was logged on with; log-off repeats it
    uint32_t node = 0;          // organisation node, 0 while unknown
    bool have = false;          // raw/status/stamp were read
    std::vector<uint8_t> raw;
    uint8_t status = 0;
    uint64_t stampMs = 0;
    bool stale = false;         // as published: zul went away and the node is not refreshed since
    bool waitRefresh = false;   // stale until the node's stamp passes staleStamp
    uint64_t staleStamp = 0;
    std::vector<size_t> tags;
};

struct TagState {
    size_t reg = 0;
    std::string topic;
    bool published = false;
    std::vector<double> lastNumbers;   // of the last published value
    uint8_t lastStatus = 0;
    bool lastStale = false;
    std::string payload;               // newest payload not yet published
    std::vector<double> numbers;
    bool pending = false;
    Clock::time_point lastPub{};
};

struct WriteJob {
    size_t tag = 0;
    std::vector<uint8_t> bytes;
    std::string responseTopic;
    std::string correlation;
    bool hasCorrelation = false;
};

// A set that comes back as an error at once.
struct SetError {
    int code;
    std::string text;
};

}  // namespace

struct Bridge::Impl {
    explicit Impl(BridgeConfig c)
        : cfg(std::move(c)), reader(cfg.dir, cfg.fifo), writerClient(cfg.dir, cfg.fifo) {}

    BridgeConfig cfg;
    zulctl::Client reader, writerClient;
    std::vector<Reg> regs;
    std::vector<TagState> tags;
    std::unordered_map<std::string, size_t> tagByName;
    std::string statusTopic;

    std::unique_ptr<mosquitto, MosqDeleter> mosq;
    std::atomic<bool> connected{false};
    std::atomic<bool> republish{false};
    std::atomic<int> outstanding{0};
    bool loopStarted = false, connectTried = false;
    Clock::time_point nextConnect{};
    std::chrono::seconds connectDelay{1};

    std::mutex writeMutex;
    std::condition_variable writeCv;
    std::deque<WriteJob> writeQueue;
    bool writerStop = false;
    std::thread writer;

    std::optional<zulctl::FilenoLease> writerLease;
    bool leased = false;
    int sentinel = -1;   // our own write end of zul's FIFO: tells when its reader goes
    int epoll = -1;
    bool zulUp = false;
    bool renewDue = false;
    Clock::time_point lastEdgeRenew{};
    Clock::time_point lastResolve{};

    // ---- set-up ----------------------------------------------------------------
    void BuildTables() {
        std::map<RegRequest, size_t, RegLess> byReg;
        tags.resize(cfg.tags.size());
        for (size_t i = 0; i < cfg.tags.size(); ++i) {
            auto [it, fresh] = byReg.emplace(cfg.tags[i].reg, regs.size());
            if (fresh) {
                Reg r;
                r.req = cfg.tags[i].reg;
                regs.push_back(std::move(r));
            }
            regs[it->second].tags.push_back(i);
            tags[i].reg = it->second;
            tags[i].topic = cfg.prefix + "/" + cfg.tags[i].name;
            tagByName[cfg.tags[i].name] = i;
        }
    }

    bool SetUpMqtt(std::string& error) {
        mosq.reset(mosquitto_new(cfg.clientId.c_str(), true, this));
        if (!mosq) { error = "cannot create the MQTT client"; return false; }
        mosquitto_int_option(mosq.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Values go out as they change, not held back to fill segments.
        mosquitto_int_option(mosq.get(), MOSQ_OPT_TCP_NODELAY, 1);
        statusTopic = cfg.prefix + "/status";
        int rc = mosquitto_will_set_v5(mosq.get(), statusTopic.c_str(), 7, "offline", cfg.qos, true, nullptr);
        if (rc == MOSQ_ERR_SUCCESS && !cfg.username.empty()) {
            std::string password;
            if (!cfg.passwordFile.empty()) {
                std::ifstream in(cfg.passwordFile);
                if (!in) { error = cfg.passwordFile + ": cannot read the password file"; return false; }
                std::getline(in, password);
            }
            rc = mosquitto_username_pw_set(mosq.get(), cfg.username.c_str(), cfg.passwordFile.empty() ? nullptr : password.c_str());
        }
        if (rc == MOSQ_ERR_SUCCESS && !cfg.cafile.empty())
            rc = mosquitto_tls_set(mosq.get(), cfg.cafile.c_str(), nullptr, cfg.certfile.empty() ? nullptr : cfg.certfile.c_str(),
                                   cfg.keyfile.empty() ? nullptr : cfg.keyfile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) { error = std::string("MQTT set-up: ") + mosquitto_strerror(rc); return false; }
        mosquitto_reconnect_delay_set(mosq.get(), 1, 30, true);
        mosquitto_connect_v5_callback_set(mosq.get(), [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<Impl*>(self)->OnConnect(rc);
        });
        mosquitto_disconnect_v5_callback_set(mosq.get(), [](mosquitto*, void* self, int rc, const mosquitto_property*) {
            static_cast<Impl*>(self)->OnDisconnect(rc);
        });
        mosquitto_publish_v5_callback_set(mosq.get(), [](mosquitto*, void* self, int, int, const mosquitto_property*) {
            static_cast<Impl*>(self)->outstanding.fetch_sub(1);
        });
        mosquitto_message_v5_callback_set(mosq.get(), [](mosquitto*, void* self, const mosquitto_message* m,
                                                         const mosquitto_property* props) {
            static_cast<Impl*>(self)->OnMessage(*m, props);
        });
        return true;
    }

    // The first connection is tried from the poll thread, with the same
    // back-off; once one is made, libmosquitto's thread keeps it up.
    void ConnectUntilLoopRuns() {
        if (loopStarted || Clock::now() < nextConnect) return;
        const int rc = connectTried ? mosquitto_reconnect_async(mosq.get())
                                    : mosquitto_connect_async(mosq.get(), cfg.host.c_str(), cfg.port, cfg.keepalive);
        connectTried = true;
        if (rc == MOSQ_ERR_SUCCESS) {
            loopStarted = mosquitto_loop_start(mosq.get()) == MOSQ_ERR_SUCCESS;
            if (!loopStarted) Log("cannot start the MQTT thread");
            return;
        }
        Log("broker " + cfg.host + ":" + std::to_string(cfg.port) + ": " +
            (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc))) +
            ", trying again in " + std::to_string(connectDelay.count()) + " s");
        nextConnect = Clock::now() + connectDelay;
        connectDelay = std::min(connectDelay * 2, std::chrono::seconds(30));
    }

    // ---- broker side (libmosquitto's thread) -------------------------------------
    bool Publish(const std::string& topic, const std::string& payload, bool retain, const mosquitto_property* props = nullptr) {
        outstanding.fetch_add(1);
        const int rc = mosquitto_publish_v5(mosq.get(), nullptr, topic.c_str(), int(payload.size()), payload.data(), cfg.qos,
                                            retain, props);
        if (rc != MOSQ_ERR_SUCCESS) outstanding.fetch_sub(1);
        return rc == MOSQ_ERR_SUCCESS;
    }

    // The set topics of every depth a tag name has, so that a set for an
    // unknown tag of such a depth is answered too.
    std::vector<std::string> SetPatterns() const {
        size_t depth = 1;
        for (const auto& t : cfg.tags) depth = std::max(depth, size_t(std::count(t.name.begin(), t.name.end(), '/')) + 1);
        std::vector<std::string> out;
        std::string levels;
        for (size_t d = 0; d < depth; ++d) out.push_back(cfg.prefix + (levels += "/+") + "/set");
        return out;
    }

    void OnConnect(int rc) {
        if (rc != 0) { Log(std::string("broker refused the connection: ") + mosquitto_reason_string(rc)); return; }
        Log("connected to " + cfg.host + ":" + std::to_string(cfg.port));
        // QoS 0 messages queued before the break are gone without a callback.
        if (cfg.qos == 0) outstanding = 0;
        Publish(statusTopic, "online", true);
        for (const auto& p : SetPatterns()) mosquitto_subscribe_v5(mosq.get(), nullptr, p.c_str(), cfg.qos, 0, nullptr);
        connected = true;
        republish = true;
    }

    void OnDisconnect(int rc) {
        connected = false;
        if (rc != 0) Log(std::string("broker connection lost (") + mosquitto_strerror(rc) + "), reconnecting");
    }

    void OnMessage(const mosquitto_message& m, const mosquitto_property* props) {
        const std::string topic = m.topic ? m.topic : "";
        const std::string head = cfg.prefix + "/";
        if (topic.size() < head.size() + 4 || topic.compare(0, head.size(), head) != 0 ||
            topic.compare(topic.size() - 4, 4, "/set") != 0)
            return;
        WriteJob job;
        const std::string name = topic.substr(head.size(), topic.size() - head.size() - 4);
        char* response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            job.responseTopic = response;
            std::free(response);
        }
        void* corr = nullptr;
        uint16_t corrLen = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr, &corrLen, false)) {
            job.correlation.assign(static_cast<const char*>(corr), corrLen);
            job.hasCorrelation = true;
            std::free(corr);
        }
        auto error = Check(m, name, job);
        if (error) { PublishResult(name, job, error->code, error->text); return; }
        std::unique_lock lock(writeMutex);
        if (writeQueue.size() >= kMaxWriteQueue) {
            lock.unlock();
            PublishResult(name, job, kBusy, "too many writes waiting, nothing written");
            return;
        }
        writeQueue.push_back(std::move(job));
        writeCv.notify_one();
    }

    std::optional<SetError> Check(const mosquitto_message& m, const std::string& name, WriteJob& job) const {
        if (m.retain) return SetError{kRetainedSet, "a retained set is not carried out, nothing written"};
        auto it = tagByName.find(name);
        if (it == tagByName.end()) return SetError{kUnknownTag, "no tag \"" + name + "\", nothing written"};
        const TagConfig& t = cfg.tags[it->second];
        if (!t.writable) return SetError{kNotWritable, "tag \"" + name + "\" is not writable, nothing written"};
        std::string why;
        auto numbers = ParseSetPayload({static_cast<const char*>(m.payload), size_t(std::max(m.payloadlen, 0))}, why);
        if (!numbers) return SetError{kBadPayload, why + ", nothing written"};
        auto bytes = EncodeTag(t, *numbers, why);
        if (!bytes) return SetError{kDoesNotFit, why + ", nothing written"};
        job.tag = it->second;
        job.bytes = std::move(*bytes);
        return std::nullopt;
    }

    void PublishResult(const std::string& name, const WriteJob& job, int code, const std::string& text) {
        std::string payload = "{\"result\":" + std::to_string(code) + ",\"text\":" + JsonString(text);
        if (job.hasCorrelation) payload += ",\"ref\":" + JsonString(job.correlation);
        payload += "}";
        Publish(cfg.prefix + "/" + name + "/result", payload, false);
        if (job.responseTopic.empty()) return;
        mosquitto_property* raw = nullptr;
        if (job.hasCorrelation)
            mosquitto_property_add_binary(&raw, MQTT_PROP_CORRELATION_DATA, job.correlation.data(), uint16_t(job.correlation.size()));
        Props props(raw);
        Publish(job.responseTopic, payload, false, props.get());
    }

    // ---- writes (writer thread) -----------------------------------------------------
    void WriterLoop() {
        for (;;) {
            std::unique_lock lock(writeMutex);
            writeCv.wait(lock, [&] { return writerStop || !writeQueue.empty(); });
            if (writeQueue.empty()) return;   // stopping, and every received write is done
            WriteJob job = std::move(writeQueue.front());
            writeQueue.pop_front();
            const std::optional<uint16_t> fileno = writerLease ? std::optional<uint16_t>(writerLease->number()) : std::nullopt;
            lock.unlock();
            const TagConfig& t = cfg.tags[job.tag];
            std::string err;
            auto rep = fileno ? writerClient.Write(t.reg, *fileno, job.bytes, std::chrono::milliseconds(cfg.writeTimeoutMs), err)
                              : std::nullopt;
            if (!fileno) err = "zul has not been reached yet";
            if (rep) PublishResult(t.name, job, rep->entry.result, ResultText(rep->entry.result));
            else PublishResult(t.name, job, kNoAnswer, err);
        }
    }

    // ---- zul side (poll thread) -------------------------------------------------------
    const std::string& FifoPath() const {
        return cfg.fifo == zulctl::Client::Fifo::gui ? reader.files().guiFifo : reader.files().lnkFifo;
    }

    void CloseSentinel() {
        if (sentinel >= 0) ::close(sentinel);
        sentinel = -1;
    }

    // Waits while zul has much of ours still to read, so a batch of log-ons
    // never fills the FIFO.
    void Pace() {
        for (int i = 0; i < 2000 && sentinel >= 0; ++i) {
            int queued = 0;
            if (ioctl(sentinel, FIONREAD, &queued) != 0 || size_t(queued) < kFifoHighWater) return;
            std::this_thread::sleep_for(1ms);
        }
    }

    void LogOn(Reg& r) {
        std::string err;
        Pace();
        // Without a node offset zul logs the register on through its organisation list.
        if (!r.node) r.node = reader.FindNodeOffset(r.req);
        r.logOnOffset = r.node;
        r.loggedOn = reader.LogOn(r.req, r.fileno, r.logOnOffset, err);
        if (!r.loggedOn) Log("log-on " + zulctl::FormatRegister(r.req) + ": " + err);
    }

    void LogOff(Reg& r) {
        if (!r.loggedOn) return;
        r.loggedOn = false;
        // A log-off through the organisation list of a register that has no
        // node there (its log-on never reached zul) would make a node that
        // the map file does not show: undo an organisation-list log-on only
        // once its node is there.
        if (r.logOnOffset == 0 && !(r.node = r.node ? r.node : reader.FindNodeOffset(r.req))) return;
        std::string err;
        Pace();
        if (!reader.LogOff(r.req, r.fileno, r.logOnOffset, err)) Log("log-off " + zulctl::FormatRegister(r.req) + ": " + err);
    }

    // Log-off then log-on: right whether zul kept our log-ons or lost them in a restart.
    void Renew() {
        for (auto& r : regs) {
            LogOff(r);
            LogOn(r);
        }
    }

    void GoneDown() {
        Log("zul does not read " + FifoPath() + ": values are stale until it is back");
        zulUp = false;
        CloseSentinel();
        for (auto& r : regs) {
            r.waitRefresh = r.have;
            r.staleStamp = r.stampMs;
            r.loggedOn = r.loggedOn && r.logOnOffset == 0;   // an org-list log-on is counted in the node: undo it later
        }
    }

    // One request number per register and one for the writes, taken once
    // the port folder is there and kept, so that every log-off names the
    // number of its log-on. Each number holds a descriptor.
    bool TakeLeases() {
        if (leased) return true;
        rlimit lim{};
        const rlim_t need = rlim_t(regs.size()) + 256;
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < need) {
            lim.rlim_cur = std::min(need, lim.rlim_max);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        std::string err;
        uint16_t next = uint16_t(zulctl::FilenoLease::kFirst + getpid() % 20000);
        auto take = [&]() -> std::optional<zulctl::FilenoLease> {
            auto l = zulctl::FilenoLease::Take(cfg.dir, next, false, err);
            if (l) next = uint16_t(l->number() + 1);
            return l;
        };
        std::optional<zulctl::FilenoLease> writes = take();
        std::vector<std::optional<zulctl::FilenoLease>> leases;
        for (size_t i = 0; writes && i < regs.size() && (leases.empty() || leases.back()); ++i) leases.push_back(take());
        if (!writes || (!leases.empty() && !leases.back())) {
            Log("cannot take request numbers: " + err);
            return false;
        }
        {
            std::lock_guard lock(writeMutex);
            writerLease = std::move(writes);
        }
        for (size_t i = 0; i < regs.size(); ++i) {
            regs[i].lease = std::move(leases[i]);
            regs[i].fileno = regs[i].lease->number();
        }
        leased = true;
        return true;
    }

    // Whether zul reads its FIFO, and whether its reader may have changed.
    void WatchZul() {
        if (sentinel < 0) {
            sentinel = ::open(FifoPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (sentinel < 0 || !TakeLeases()) {
                CloseSentinel();
                if (zulUp) GoneDown();
                return;
            }
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLET;
            epoll_ctl(epoll, EPOLL_CTL_ADD, sentinel, &ev);
            Log(std::string(zulUp ? "zul may have restarted" : "zul is there") + ": logging on " + std::to_string(regs.size()) +
                " registers");
            zulUp = true;
            Renew();
            DrainEvents();
            // A zul still starting may not read its FIFO yet (or may have made
            // it anew): look again on the next poll and renew once more.
            if (std::any_of(regs.begin(), regs.end(), [](const Reg& r) { return !r.loggedOn; })) CloseSentinel();
            return;
        }
        pollfd p{sentinel, 0, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
            GoneDown();
            return;
        }
        // A wake-up of the FIFO's writers with a reader there: zul may have
        // restarted between two polls. Kernels that wake writers more often
        // than that cost one renewal per kEdgeRenewEvery at most.
        renewDue = DrainEvents() || renewDue;
        if (!renewDue || Clock::now() - lastEdgeRenew < kEdgeRenewEvery) return;
        renewDue = false;
        lastEdgeRenew = Clock::now();
        Log("zul's FIFO reader may have changed: renewing the log-ons");
        Renew();
        DrainEvents();
    }

    bool DrainEvents() {
        epoll_event ev[4];
        bool any = false;
        while (epoll_wait(epoll, ev, 4, 0) > 0) any = true;
        return any;
    }

    void Resolve() {
        if (Clock::now() - lastResolve < kResolveEvery) return;
        lastResolve = Clock::now();
        for (auto& r : regs)
            if (r.node == 0 && r.loggedOn) r.node = reader.FindNodeOffset(r.req);
    }

    // Reads [offset, offset + len) spans of a file in a few large reads.
    template <class Get>
    void ReadSpans(const std::string& path, std::vector<size_t> order, Get span,
                   const std::function<void(size_t, const uint8_t*)>& take) {
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return span(a).first < span(b).first; });
        std::vector<uint8_t> buf;
        for (size_t i = 0; i < order.size();) {
            const uint64_t start = span(order[i]).first;
            uint64_t end = start + span(order[i]).second;
            size_t j = i + 1;
            while (j < order.size() && span(order[j]).first <= end + kReadGap &&
                   std::max(end, span(order[j]).first + span(order[j]).second) - start <= kMaxWindow)
            {
                end = std::max(end, span(order[j]).first + span(order[j]).second);
                ++j;
            }
            buf.resize(end - start);
            if (zulctl::ReadLocked(path, start, buf.data(), buf.size()))
                for (size_t k = i; k < j; ++k) take(order[k], buf.data() + (span(order[k]).first - start));
            i = j;
        }
    }

    // One read of every known node and its value; true for registers that changed.
    std::vector<bool> ReadValues() {
        std::vector<bool> changed(regs.size(), false);
        std::vector<size_t> known;
        for (size_t i = 0; i < regs.size(); ++i)
            if (regs[i].node) known.push_back(i);
        std::vector<std::optional<zul::OrgNode>> nodes(regs.size());
        ReadSpans(reader.files().org, known, [&](size_t i) { return std::pair<uint64_t, uint64_t>(regs[i].node, sizeof(zul::OrgNode)); },
                  [&](size_t i, const uint8_t* p) {
                      zul::OrgNode n;
                      std::memcpy(&n, p, sizeof n);
                      if (SameRegister(n.request, regs[i].req)) nodes[i] = n;
                      else regs[i].node = 0;   // the files were made anew: look it up again
                  });
        std::vector<size_t> valued;
        for (size_t i : known)
            if (nodes[i]) valued.push_back(i);
        ReadSpans(reader.files().data, valued,
                  [&](size_t i) { return std::pair<uint64_t, uint64_t>(nodes[i]->dataOffset, uint64_t(zul::GetRegBuffLen(regs[i].req))); },
                  [&](size_t i, const uint8_t* p) {
                      Reg& r = regs[i];
                      const zul::OrgNode& n = *nodes[i];
                      const size_t len = size_t(zul::GetRegBuffLen(r.req));
                      const bool stillStale = r.waitRefresh && (!zulUp || StampMs(n) <= r.staleStamp);
                      r.waitRefresh = stillStale;
                      if (r.have && r.status == n.nodeStatus && r.stale == stillStale && std::equal(p, p + len, r.raw.begin())) {
                          r.stampMs = StampMs(n);
                          return;
                      }
                      r.raw.assign(p, p + len);
                      r.status = n.nodeStatus;
                      r.stampMs = StampMs(n);
                      r.stale = stillStale;
                      r.have = true;
                      changed[i] = true;
                  });
        return changed;
    }

    static bool BeyondDeadband(const TagConfig& t, const std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size()) return true;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i] && (t.deadband <= 0 || std::fabs(a[i] - b[i]) >= t.deadband || std::isnan(a[i]) != std::isnan(b[i])))
                return true;
        return false;
    }

    void Update(size_t ti, bool force) {
        TagState& s = tags[ti];
        const Reg& r = regs[s.reg];
        if (!r.have) return;
        const TagConfig& t = cfg.tags[ti];
        Decoded d = DecodeTag(t, r.raw);
        const bool worth = force || !s.published || r.status != s.lastStatus || r.stale != s.lastStale ||
                           BeyondDeadband(t, d.numbers, s.lastNumbers);
        if (!worth) return;
        s.payload = "{\"value\":" + d.json + ",\"status\":" + std::to_string(r.status) + ",\"ts\":" + std::to_string(r.stampMs) +
                    (r.stale ? ",\"stale\":true}" : "}");
        s.numbers = std::move(d.numbers);
        s.pending = true;
    }

    void Flush() {
        if (!connected) return;
        const auto now = Clock::now();
        for (size_t ti = 0; ti < tags.size(); ++ti) {
            TagState& s = tags[ti];
            if (!s.pending) continue;
            if (outstanding.load() >= cfg.maxQueued) return;   // a slow broker: the newest value waits here
            const TagConfig& t = cfg.tags[ti];
            if (s.published && now - s.lastPub < std::chrono::milliseconds(t.minIntervalMs)) continue;
            if (!Publish(s.topic, s.payload, true)) return;
            const Reg& r = regs[s.reg];
            s.pending = false;
            s.published = true;
            s.lastPub = now;
            s.lastNumbers = std::move(s.numbers);
            s.lastStatus = r.status;
            s.lastStale = r.stale;
        }
    }

    void PollOnce() {
        ConnectUntilLoopRuns();
        WatchZul();
        Resolve();
        const bool all = republish.exchange(false);
        const auto changed = ReadValues();
        for (size_t i = 0; i < regs.size(); ++i)
            if (changed[i] || all)
                for (size_t ti : regs[i].tags) Update(ti, all);
        Flush();
    }

    // ---- stop -----------------------------------------------------------------------
    void Shutdown() {
        {
            std::lock_guard lock(writeMutex);
            writerStop = true;
        }
        writeCv.notify_all();
        if (writer.joinable()) writer.join();
        if (connected) {
            Publish(statusTopic, "offline", true);
            // Let the last messages out, for a moment at most.
            for (int i = 0; i < 200 && outstanding.load() > 0 && connected; ++i) std::this_thread::sleep_for(10ms);
            mosquitto_disconnect_v5(mosq.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        }
        if (loopStarted) mosquitto_loop_stop(mosq.get(), !connected);
        if (zulUp)
            for (auto& r : regs) LogOff(r);
        CloseSentinel();
    }
};

Bridge::Bridge(BridgeConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Bridge::~Bridge() {
    if (impl_->epoll >= 0) ::close(impl_->epoll);
}

bool Bridge::Start(std::string& error) {
    Impl& b = *impl_;
    b.BuildTables();
    b.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (b.epoll < 0) { error = "epoll: " + std::string(std::strerror(errno)); return false; }
    if (!b.SetUpMqtt(error)) return false;
    b.writer = std::thread([&b] { b.WriterLoop(); });
    return true;
}

void Bridge::Run(const std::atomic<bool>& stop) {
    Impl& b = *impl_;
    const auto period = std::chrono::milliseconds(b.cfg.pollMs);
    auto next = Clock::now();
    while (!stop.load()) {
        b.PollOnce();
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now;   // a slow round is not made up in a burst
        std::this_thread::sleep_until(next);
    }
    b.Shutdown();
}

}  // namespace zulmqtt
