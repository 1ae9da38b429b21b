/*
 * Carries register values from zul to an MQTT broker as retained messages, and sets from the
 * broker back to zul as register writes. Three threads work on one Impl: the caller of Run polls
 * registers, fills a pending slot per tag and flushes it; libmosquitto's thread checks incoming
 * sets and queues the good ones; a writer thread empties that queue and publishes each outcome.
 * The queue has a mutex, shared flags and counters are atomic, and tag state stays with the
 * polling thread. Start must succeed before Run, which ends by joining the writer and closing the
 * connection.
 */
#include "bridge.h"

#include "portstatus.h"
#include "values.h"
#include "zulwatch.h"

#include <zul/results.h>

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <mqtt_protocol.h>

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

// Counts waiting jobs only: the writer pops a job before carrying it out, so with one write in
// progress 64 more can wait, and the next is answered with kBusy.
constexpr size_t kMaxWriteQueue = 64;

void Log(const std::string& text) { std::fprintf(stderr, "zulmqtt: %s\n", text.c_str()); }

struct MosqDeleter {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
// The library frees a whole property list through a pointer to its head, hence the address of the
// local copy.
struct PropsDeleter {
    void operator()(mosquitto_property* p) const { mosquitto_property_free_all(&p); }
};
using Props = std::unique_ptr<mosquitto_property, PropsDeleter>;

// One tag's publishing state, used by the polling thread alone once BuildTables has run. The
// last... fields describe what the broker was last given and are what Update compares with;
// payload and numbers form a single slot that a newer value overwrites, so a slow broker costs no
// extra memory per tag.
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

// A set that passed Check, with its value already encoded for the register, so the writer needs no
// parsing. tag is an index into cfg.tags.
struct WriteJob {
    size_t tag = 0;
    std::vector<uint8_t> bytes;
    std::string responseTopic;
    std::string correlation;
    // Tells a request with empty correlation data from one that sent none.
    bool hasCorrelation = false;
};

// A set that comes back as an error at once.
struct SetError {
    int code;
    std::string text;
};

}  // namespace

struct Bridge::Impl {
    // The members are initialised in the order they are declared, so cfg must stay ahead of watch
    // and writerClient, which read it after the move.
    explicit Impl(BridgeConfig c)
        : cfg(std::move(c)), watch(cfg.dir, {cfg.fifo, 0, Log}), writerClient(cfg.dir, cfg.fifo) {}

    // Not changed after construction, which is why all three threads may read it without a lock.
    BridgeConfig cfg;
    zulctl::Watch watch;   // the tags' registers, each once
    zulctl::Client writerClient;
    std::vector<std::vector<size_t>> tagsOfReg;   // by the Watch's index
    std::vector<TagState> tags;
    std::unordered_map<std::string, size_t> tagByName;
    std::string statusTopic;

    std::unique_ptr<mosquitto, MosqDeleter> mosq;
    std::atomic<bool> connected{false};
    // Set by OnConnect and taken by PollOnce, so that libmosquitto's thread never touches the tag
    // states itself.
    std::atomic<bool> republish{false};
    // Messages given to libmosquitto whose publish callback has not come yet. Flush holds values
    // back by it, and Shutdown waits for it to reach zero.
    std::atomic<int> outstanding{0};
    bool loopStarted = false, connectTried = false;
    Clock::time_point nextConnect{};
    std::chrono::seconds connectDelay{1};

    // Guards writeQueue and writerStop.
    std::mutex writeMutex;
    std::condition_variable writeCv;
    std::deque<WriteJob> writeQueue;
    bool writerStop = false;
    std::thread writer;

    std::optional<zulctl::FilenoLease> writerLease;   // the writer thread's alone

    // Counters of PREFIX/$metrics.
    Clock::time_point started = Clock::now();
    Clock::time_point nextMetrics{};
    std::atomic<uint64_t> messages{0};    // messages handed to the broker
    std::atomic<uint64_t> connects{0};    // connections the broker took
    std::atomic<uint64_t> writes{0};      // sets answered by zul or refused

    // ---- set-up ----------------------------------------------------------------
    void BuildTables() {
        tags.resize(cfg.tags.size());
        for (size_t i = 0; i < cfg.tags.size(); ++i) {
            const size_t reg = watch.Add(cfg.tags[i].reg);
            // Add may or may not have made a new entry, so the table follows the Watch's size
            // before it is indexed.
            tagsOfReg.resize(watch.size());
            tagsOfReg[reg].push_back(i);
            tags[i].reg = reg;
            tags[i].topic = cfg.prefix + "/" + cfg.tags[i].name;
            // If a name occurs twice, the later tag receives the sets.
            tagByName[cfg.tags[i].name] = i;
        }
    }

    bool SetUpMqtt(std::string& error) {
        // The client starts with a clean session, and this comes back as the self pointer of each
        // callback below, so the Impl must not move while the client lives.
        mosq.reset(mosquitto_new(cfg.clientId.c_str(), true, this));
        if (!mosq) { error = "cannot create the MQTT client"; return false; }
        mosquitto_int_option(mosq.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Values go out as they change, not held back to fill segments.
        mosquitto_int_option(mosq.get(), MOSQ_OPT_TCP_NODELAY, 1);
        statusTopic = cfg.prefix + "/status";
        // The will: the broker publishes it when the connection breaks without a proper goodbye.
        // It is retained, so late subscribers see it too, until OnConnect replaces it with
        // "online". The 7 is the length of "offline".
        int rc = mosquitto_will_set_v5(mosq.get(), statusTopic.c_str(), 7, "offline", cfg.qos, true, nullptr);
        if (rc == MOSQ_ERR_SUCCESS && !cfg.username.empty()) {
            std::string password;
            if (!cfg.passwordFile.empty()) {
                std::ifstream in(cfg.passwordFile);
                if (!in) { error = cfg.passwordFile + ": cannot read the password file"; return false; }
                // Only the first line counts, without its newline.
                std::getline(in, password);
            }
            // Without a password file the user name is sent alone, which differs from sending an
            // empty password.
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
        // The first call hands over host, port and keepalive; later ones reuse what the client has
        // stored.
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
        // The waits run 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to the limit.
        connectDelay = std::min(connectDelay * 2, std::chrono::seconds(30));
    }

    // ---- broker side (libmosquitto's thread) -------------------------------------
    bool Publish(const std::string& topic, const std::string& payload, bool retain, const mosquitto_property* props = nullptr) {
        // Counted before the call, because the publish callback can run on libmosquitto's thread
        // before the call returns, and would then subtract first. A refused message gets no
        // callback, so its count is taken back below.
        outstanding.fetch_add(1);
        const int rc = mosquitto_publish_v5(mosq.get(), nullptr, topic.c_str(), int(payload.size()), payload.data(), cfg.qos,
                                            retain, props);
        if (rc != MOSQ_ERR_SUCCESS) {
            outstanding.fetch_sub(1);
            return false;
        }
        messages.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // The set topics of every depth a tag name has, so that a set for an
    // unknown tag of such a depth is answered too.
    std::vector<std::string> SetPatterns() const {
        size_t depth = 1;
        // A name's depth is its slashes plus one. With "a" and "b/c" configured the depth is 2,
        // which gives PREFIX/+/set and PREFIX/+/+/set.
        for (const auto& t : cfg.tags) depth = std::max(depth, size_t(std::count(t.name.begin(), t.name.end(), '/')) + 1);
        std::vector<std::string> out;
        std::string levels;
        for (size_t d = 0; d < depth; ++d) out.push_back(cfg.prefix + (levels += "/+") + "/set");
        return out;
    }

    // Runs after each connection attempt the broker answers, so also after a reconnect.
    // Subscriptions are made here each time because a clean session leaves none at the broker.
    void OnConnect(int rc) {
        if (rc != 0) { Log(std::string("broker refused the connection: ") + mosquitto_reason_string(rc)); return; }
        Log("connected to " + cfg.host + ":" + std::to_string(cfg.port));
        connects.fetch_add(1, std::memory_order_relaxed);
        // QoS 0 messages queued before the break are gone without a callback.
        if (cfg.qos == 0) outstanding = 0;
        Publish(statusTopic, "online", true);
        for (const auto& p : SetPatterns()) mosquitto_subscribe_v5(mosq.get(), nullptr, p.c_str(), cfg.qos, 0, nullptr);
        connected = true;
        // The next poll round queues each known value again, changed or not, since a restarted
        // broker may have lost its retained messages.
        republish = true;
    }

    // A code of 0 means the bridge itself asked to disconnect, so nothing is logged. While
    // connected is false, Flush sends nothing and newer values overwrite the pending ones.
    void OnDisconnect(int rc) {
        connected = false;
        if (rc != 0) Log(std::string("broker connection lost (") + mosquitto_strerror(rc) + "), reconnecting");
    }

    // Takes a set apart, refuses it at once or queues it. The write itself is left to the writer
    // thread, since waiting for zul here would hold up all MQTT traffic, keepalives included.
    void OnMessage(const mosquitto_message& m, const mosquitto_property* props) {
        const std::string topic = m.topic ? m.topic : "";
        const std::string head = cfg.prefix + "/";
        // The length test keeps prefix and suffix from sharing a slash, which would make the
        // name's length below wrap around. With prefix "p", "p/set" has 5 characters against the 6
        // needed and is dropped, while "p/x/set" gives the name "x".
        if (topic.size() < head.size() + 4 || topic.compare(0, head.size(), head) != 0 ||
            topic.compare(topic.size() - 4, 4, "/set") != 0)
            return;
        WriteJob job;
        const std::string name = topic.substr(head.size(), topic.size() - head.size() - 4);
        char* response = nullptr;
        // The read functions return allocated copies that the caller must free. Both properties
        // are read before Check, so that a refusal also reaches the requester.
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            job.responseTopic = response;
            std::free(response);
        }
        void* corr = nullptr;
        uint16_t corrLen = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr, &corrLen, false)) {
            // Correlation data is binary and may hold zero bytes, so it is copied by length.
            job.correlation.assign(static_cast<const char*>(corr), corrLen);
            job.hasCorrelation = true;
            std::free(corr);
        }
        auto error = Check(m, name, job);
        if (error) { PublishResult(name, job, error->code, error->text); return; }
        std::unique_lock lock(writeMutex);
        if (writeQueue.size() >= kMaxWriteQueue) {
            // Released first, so that the writer is not held up while the refusal is published.
            lock.unlock();
            PublishResult(name, job, kBusy, "too many writes waiting, nothing written");
            return;
        }
        writeQueue.push_back(std::move(job));
        writeCv.notify_one();
    }

    // Returns the reason for a refusal, or nothing once job holds the tag and the encoded bytes. A
    // refused job keeps its reply topic and correlation but no write data.
    std::optional<SetError> Check(const mosquitto_message& m, const std::string& name, WriteJob& job) const {
        // The broker delivers a retained message again on a new subscription, so an old set would
        // be repeated after each reconnect.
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

    // Sends the outcome to PREFIX/name/result, and also to the response topic if the request named
    // one. Neither is retained, as an outcome belongs to one request. Runs on libmosquitto's
    // thread for refusals and on the writer's for the rest.
    void PublishResult(const std::string& name, const WriteJob& job, int code, const std::string& text) {
        nlohmann::ordered_json reply{{"result", code}, {"text", text}};
        if (job.hasCorrelation) reply["ref"] = job.correlation;
        // The correlation need not be valid UTF-8, and the default handler would throw on it;
        // replace puts a substitute character there. The property sent to the response topic keeps
        // the exact bytes.
        const std::string payload = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        Publish(cfg.prefix + "/" + name + "/result", payload, false);
        if (job.responseTopic.empty()) return;
        mosquitto_property* raw = nullptr;
        if (job.hasCorrelation)
            mosquitto_property_add_binary(&raw, MQTT_PROP_CORRELATION_DATA, job.correlation.data(), uint16_t(job.correlation.size()));
        // Owns the list from here on; libmosquitto leaves the caller's properties to the caller.
        // It stays null without correlation data.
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
            // Write may wait as long as writeTimeoutMs, and OnMessage must be able to queue
            // meanwhile.
            lock.unlock();
            const TagConfig& t = cfg.tags[job.tag];
            std::string err;
            // The writes' request number, taken once zul's folder is there and kept.
            if (!writerLease)
                writerLease = zulctl::FilenoLease::Take(cfg.dir, uint16_t(zulctl::FilenoLease::kFirst + getpid() % 20000), false, err);
            auto rep = writerLease ? writerClient.Write(t.reg, writerLease->number(), job.bytes,
                                                        std::chrono::milliseconds(cfg.writeTimeoutMs), err)
                                   : std::nullopt;
            if (!writerLease) err = "zul has not been reached yet";
            // Any answer counts here, also one that reports an error: its result code is passed on
            // as it is.
            if (rep) PublishResult(t.name, job, rep->entry.result, zul::ResultName(rep->entry.result));
            else PublishResult(t.name, job, kNoAnswer, err);
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Compares with the last published value, not the last one read, so a slow drift adds up until
    // it is sent. With a deadband of 0.5 and 20.0 published, 20.4 is held back and 20.5 goes out.
    // A deadband of 0 or less lets each difference through. NaN fails the size comparison, so a
    // change to or from it is tested separately.
    static bool BeyondDeadband(const TagConfig& t, const std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size()) return true;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i] && (t.deadband <= 0 || std::fabs(a[i] - b[i]) >= t.deadband || std::isnan(a[i]) != std::isnan(b[i])))
                return true;
        return false;
    }

    // Decides whether a tag's current reading is worth sending and, if so, puts it in the pending
    // slot; Flush does the sending. A change of status or staleness counts even when the number
    // stays the same. force skips the comparison, but not the need for a reading.
    void Update(size_t ti, bool force) {
        TagState& s = tags[ti];
        const zulctl::WatchedValue& r = watch.at(s.reg);
        if (!r.have) return;
        const TagConfig& t = cfg.tags[ti];
        Decoded d = DecodeTag(t, r.raw);
        const bool worth = force || !s.published || r.status != s.lastStatus || r.stale != s.lastStale ||
                           BeyondDeadband(t, d.numbers, s.lastNumbers);
        if (!worth) return;
        // d.json goes in unquoted, so DecodeTag must deliver complete JSON text. The stale member
        // appears only when true.
        s.payload = "{\"value\":" + d.json + ",\"status\":" + std::to_string(r.status) + ",\"ts\":" + std::to_string(r.stampMs) +
                    (r.stale ? ",\"stale\":true}" : "}");
        s.numbers = std::move(d.numbers);
        s.pending = true;
    }

    // Sends pending values as far as the connection, the queue limit and each tag's interval
    // allow. What is not sent stays pending for a later round.
    void Flush() {
        if (!connected) return;
        const auto now = Clock::now();
        for (size_t ti = 0; ti < tags.size(); ++ti) {
            TagState& s = tags[ti];
            if (!s.pending) continue;
            if (outstanding.load() >= cfg.maxQueued) return;   // a slow broker: the newest value waits here
            const TagConfig& t = cfg.tags[ti];
            // Skips this tag only, whereas the queue limit above ends the round for all. With an
            // interval of 1000 ms and a value sent at 0, changes at 300 and 700 share the slot,
            // and only the later one goes out, in the first round from 1000 on. A tag's first
            // value does not wait.
            if (s.published && now - s.lastPub < std::chrono::milliseconds(t.minIntervalMs)) continue;
            // A refusal leaves pending set, so the value is tried again in the next round.
            if (!Publish(s.topic, s.payload, true)) return;
            const zulctl::WatchedValue& r = watch.at(s.reg);
            s.pending = false;
            s.published = true;
            s.lastPub = now;
            // The published state is recorded only after the message was accepted; otherwise
            // Update would compare with a value the broker never got.
            s.lastNumbers = std::move(s.numbers);
            s.lastStatus = r.status;
            s.lastStale = r.stale;
        }
    }

    // The port's status as zulctl status --json gives it, and the bridge's
    // own counters, as brokers publish theirs under $SYS.
    std::string MetricsPayload() {
        using nlohmann::ordered_json;
        size_t queuedWrites = 0;
        {
            // Held for the size alone, so that building the JSON blocks neither the writer nor
            // incoming sets.
            std::lock_guard lock(writeMutex);
            queuedWrites = writeQueue.size();
        }
        // Read once, so that connects and reconnects agree. The first connection is no reconnect,
        // and the test for 0 keeps the unsigned subtraction from wrapping.
        const uint64_t made = connects.load();
        const auto& ws = watch.stats();
        ordered_json j;
        j["bridge"] = {
            {"uptimeS", std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()},
            {"messages", messages.load()},
            {"connects", made},
            {"reconnects", made > 0 ? made - 1 : 0},
            {"queue", std::max(0, outstanding.load())},
            {"writes", writes.load()},
            {"queuedWrites", queuedWrites},
            {"polls", ws.polls},
            {"lockedReads", ws.lockedReads},
            {"renewals", ws.renewals},
        };
        const zulctl::Client& client = watch.client();
        j["port"] = zulctl::PortStatusJson(client, zulctl::PortDriver(client.files().dataDir), std::nullopt);
        return j.dump();
    }

    // An interval of 0 or less turns the metrics off. nextMetrics starts at the clock's epoch, so
    // the first message is due as soon as there is a connection.
    void PublishMetricsWhenDue() {
        if (cfg.metricsIntervalS <= 0 || !connected) return;
        const auto now = Clock::now();
        if (now < nextMetrics) return;
        nextMetrics = now + std::chrono::seconds(cfg.metricsIntervalS);
        Publish(cfg.prefix + "/$metrics", MetricsPayload(), true);
    }

    // One round: connect if needed, read, update, send. Poll comes before the updates so that even
    // a forced republish carries fresh readings, and Flush runs without changes too, for values
    // held back earlier.
    void PollOnce() {
        ConnectUntilLoopRuns();
        const auto changed = watch.Poll();
        // Taking and clearing the flag in one step keeps a reconnect that happens during the round
        // for the next one.
        if (republish.exchange(false))
            for (size_t ti = 0; ti < tags.size(); ++ti) Update(ti, true);
        else
            for (size_t i : changed)
                for (size_t ti : tagsOfReg[i]) Update(ti, false);
        Flush();
        PublishMetricsWhenDue();
    }

    // ---- stop -----------------------------------------------------------------------
    void Shutdown() {
        {
            // Set under the mutex, so that the writer cannot miss the wake-up between testing its
            // condition and going to sleep.
            std::lock_guard lock(writeMutex);
            writerStop = true;
        }
        writeCv.notify_all();
        if (writer.joinable()) writer.join();
        if (connected) {
            // Sent by hand because a normal disconnect makes the broker discard the will. The wait
            // below lasts about 2 seconds at most, 200 times 10 ms.
            Publish(statusTopic, "offline", true);
            // Let the last messages out, for a moment at most.
            for (int i = 0; i < 200 && outstanding.load() > 0 && connected; ++i) std::this_thread::sleep_for(10ms);
            mosquitto_disconnect_v5(mosq.get(), MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        }
        // Without a connection the thread may still be trying to reconnect and would not end by
        // itself, so it is then stopped by force.
        if (loopStarted) mosquitto_loop_stop(mosq.get(), !connected);
        watch.Close();
    }
};

Bridge::Bridge(BridgeConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Defined here because unique_ptr needs the complete Impl to delete it. Once Start has succeeded,
// Run must have returned before this, as only Shutdown joins the writer, and destroying a joinable
// thread ends the program.
Bridge::~Bridge() = default;

// Makes no connection yet; the first attempt comes with Run's first round. The writer starts last,
// so a failed set-up returns with error filled and no thread to join.
bool Bridge::Start(std::string& error) {
    Impl& b = *impl_;
    b.BuildTables();
    if (!b.SetUpMqtt(error)) return false;
    b.writer = std::thread([&b] { b.WriterLoop(); });
    return true;
}

// Blocks until stop is set, which is noticed between rounds, so within about one period plus the
// round in progress.
void Bridge::Run(const std::atomic<bool>& stop) {
    Impl& b = *impl_;
    const auto period = std::chrono::milliseconds(b.cfg.pollMs);
    auto next = Clock::now();
    while (!stop.load()) {
        b.PollOnce();
        // Counted from the planned time, not from the end of the round, so the work does not
        // stretch the period. With 100 ms, a 30 ms round sleeps 70; after one of 250 ms the next
        // starts at once and the schedule goes on from there.
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now;   // a slow round is not made up in a burst
        std::this_thread::sleep_until(next);
    }
    b.Shutdown();
}

}  // namespace zulmqtt
