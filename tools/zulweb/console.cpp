/*
 * Keeps each tag's current value as ready-made JSON text and serves it, with trends, writes and a
 * health report, to callers on other threads. The poll thread asks the watch for changed
 * registers, rebuilds their tags' text in Update, raises seq_ and lets Publish call the notifier;
 * TakeChanges then joins the tags newer than the caller's last number. mutex_ guards tags, names,
 * driver description and cached status texts: the poll thread holds it uniquely to change them,
 * readers hold it shared. Write and HealthJson use zulctl clients of their own, since watch_
 * belongs to the poll thread.
 */
#include "console.h"

#include "body.h"
#include "portstatus.h"

#include <zul/portfiles.h>
#include <zul/results.h>

#include <malloc.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

namespace zulweb {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zulmqtt::JsonString;
constexpr std::chrono::seconds kWatchdogStill{25};   // 2.5 of zul's periods without a change: stopped

// Wall-clock time since the epoch, for times that leave the process. Intervals are measured with
// the steady Clock instead, which does not jump when the system time is set.
uint64_t NowMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

const char* FormatName(zulmqtt::TagFormat f) {
    switch (f) {
    case zulmqtt::TagFormat::signedInt: return "signed";
    case zulmqtt::TagFormat::unsignedInt: return "unsigned";
    case zulmqtt::TagFormat::hex: return "hex";
    case zulmqtt::TagFormat::floating: return "float";
    case zulmqtt::TagFormat::bits: return "bits";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // that checks enum switches can point out a format added later.
    return "signed";
}

// A tag for a register of the project, shown as it is stored.
TagConfig TagOfNode(const zul::OrgNode& n) {
    TagConfig t;
    t.reg = n.request;
    t.name = zulctl::FormatRegister(n.request);
    const int bytes = zul::ElemBytes(n.request);
    // The order of the tests matters: a width code whose low four bits are 0 gives bits whatever
    // its size, then more than 8 bytes gives hex, and what is left is shown as a signed number.
    t.format = (n.request.widthCode & 0x0F) == 0 ? zulmqtt::TagFormat::bits
               : bytes > 8                      ? zulmqtt::TagFormat::hex
                                                : zulmqtt::TagFormat::signedInt;
    return t;
}

// The last `lines` lines of a text file, at most its last 16 KiB.
std::vector<std::string> TailLines(const std::string& path, size_t lines) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    if (!in) return out;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A 20000-byte file is read from byte 3616, a 5000-byte file from 0. Only in the first case
    // may the read begin inside a line, so only then is the first line dropped.
    const std::streamoff from = std::max<std::streamoff>(0, size - 16384);
    in.seekg(from);
    std::string line;
    if (from > 0) std::getline(in, line);   // a partial first line
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        out.push_back(line);
        // Dropping the oldest line as soon as there is one too many keeps the last ones, in file
        // order, without knowing beforehand how many lines follow.
        if (out.size() > lines) out.erase(out.begin());
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string FileText(const std::string& path, size_t max) {
    std::ifstream in(path, std::ios::binary);
    std::string s(max, '\0');
    in.read(s.data(), std::streamsize(max));
    // gcount is what was really read: a shorter file cuts the string to its length, and a file
    // that cannot be opened gives an empty string rather than max zero bytes.
    s.resize(size_t(std::max<std::streamsize>(0, in.gcount())));
    return s;
}

// What zul's log says of the driver: its last load, or why it was refused.
nlohmann::json DriverState(const std::vector<std::string>& log) {
    // Read from the newest line back, so the latest event decides: a load logged after a refusal
    // gives "loaded", and a refusal after a load gives "refused".
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        const std::string& l = *it;
        if (l.find("refused:") != std::string::npos && l.find("plug-in") != std::string::npos)
            return {{"state", "refused"}, {"detail", l}};
        if (l.find("dlopen(") != std::string::npos || l.find("dlsym(") != std::string::npos)
            return {{"state", "refused"}, {"detail", l}};
        if (l.find("*ZUL*drv:") != std::string::npos) return {{"state", "loaded"}, {"detail", l}};
    }
    return {{"state", "unknown"}, {"detail", "not in the log lines read"}};
}

}  // namespace

std::string StatusText(int status, const zuldrv::DriverDesc* driver) {
    switch (status) {
    case 0: return "not yet read";
    case 1: return "ok";
    case 2: return "time-out";
    case 3: return "device failure";
    default: break;
    }
    // The driver's own words are looked up only for codes other than 0 to 3; a code it does not
    // describe, or any such code without a driver, is shown as a number, such as "code 17".
    if (driver)
        if (auto it = driver->results.find(status); it != driver->results.end()) return it->second;
    return "code " + std::to_string(status);
}

void Console::LoadDriver() {
    std::ifstream in(zulctl::PortFiles(cfg_.dir).dataDir + zul::kDriverNameFile);
    std::string name;
    if (!std::getline(in, name) || name == driverName_) return;
    // Remembered before the description is read, so a description that fails to load is reported
    // once and not tried again each second; it is read again only when the name changes.
    driverName_ = name;
    auto desc = std::make_shared<zuldrv::DriverDesc>();
    std::string error;
    if (!zuldrv::LoadDriverDesc(name, *desc, error)) {
        std::fprintf(stderr, "zulweb: driver %s: %s (its own result codes are shown as numbers)\n", name.c_str(), error.c_str());
        desc->name = name;
    }
    // The description was read from disk without the lock; only the swap needs it. A HealthJson
    // that already copied the old pointer keeps the old description alive until it is done.
    std::unique_lock lock(mutex_);
    driver_ = std::move(desc);
    statusJson_.clear();   // the driver's words for its codes
}

void TrendRing::Add(uint64_t ms, double value, size_t capacity, int everyMs) {
    if (capacity == 0) return;
    // Points more than 49 days apart do not fit 32 bits of ms, and a clock
    // set back would draw backwards: the old ones go.
    if (points_.empty() || ms < base_ || ms - base_ > UINT32_MAX) {
        points_.clear();
        first_ = 0;
        base_ = ms;
    }
    // Time is kept as an offset in 32 bits and the value as a float, which is what makes a point 8
    // bytes. A float holds whole numbers exactly only up to 16777216, so larger ones may be
    // rounded in the trend.
    const Point p{uint32_t(ms - base_), float(value)};
    // Intervals are fixed slots of the clock, not spans since the last point: with everyMs 1000,
    // times 5200 and 5900 both fall in slot 5 and share a point, while 6000 opens slot 6. With
    // everyMs 0 each change gets a point of its own.
    const bool sameInterval = !points_.empty() && everyMs > 0 && newest_ / uint64_t(everyMs) == ms / uint64_t(everyMs);
    newest_ = ms;
    if (sameInterval) {
        points_[(first_ + points_.size() - 1) % points_.size()] = p;   // the newest change of its interval stands for it
    } else if (points_.size() < capacity) {
        // Grown as points come, but never past the capacity (2,000 rings).
        if (points_.size() == points_.capacity()) points_.reserve(std::min(capacity, std::max<size_t>(8, 2 * points_.size())));
        points_.push_back(p);
    } else {
        // The full ring overwrites its oldest point and moves first_ on. With 4 points and first_
        // 0, slot 0 is replaced and first_ becomes 1; the newest is then found at (1 + 4 - 1) % 4
        // = 0.
        points_[first_] = p;
        first_ = (first_ + 1) % points_.size();
    }
}

int HttpStatusOfResult(int result) { return result == zul::kResDone ? 200 : result == zul::kResTimeout ? 504 : 502; }

std::string WriteOutcome::Json() const { return "{\"result\":" + std::to_string(result) + ",\"text\":" + JsonString(text) + "}"; }

Console::Console(WebConfig cfg) : cfg_(std::move(cfg)) {}

Console::~Console() { Stop(); }

// Returns before anything is read: until SetUpTags succeeds on the poll thread there are no tags,
// so TagsJson gives an empty array and a write hears of an unknown tag.
void Console::Start() {
    poller_ = std::thread([this] { PollLoop(); });
}

void Console::Stop() {
    stop_ = true;
    // The join must come before watch_ is reset, as the poll thread uses watch_ without a lock.
    // The destructor calls Stop again; by then there is no thread left to join.
    if (poller_.joinable()) poller_.join();
    watch_.reset();   // logs off
}

// Configured tags at once; without any, the project's registers once zul has its lists.
bool Console::SetUpTags() {
    std::vector<TagConfig> list = cfg_.tags;
    if (list.empty()) {
        zulctl::Client c(cfg_.dir, cfg_.fifo);
        for (const auto& [at, n] : c.ListNodes()) {
            if (int(list.size()) >= cfg_.maxLogOns) break;
            list.push_back(TagOfNode(n));
        }
        // No nodes yet: the caller tries again later, and neither watch_ nor tags_ has been
        // touched.
        if (list.empty()) return false;
    }
    zulctl::Watch::Options options;
    options.fifo = cfg_.fifo;
    options.log = [](const std::string& line) { std::fprintf(stderr, "zulweb: %s\n", line.c_str()); };
    auto watch = std::make_unique<zulctl::Watch>(cfg_.dir, options);
    std::vector<Tag> tags;
    std::unordered_map<std::string, size_t> byName;
    for (auto& tc : list) {
        // The first tag of a name keeps it. The index stored is the place the tag is about to take
        // in tags, so nothing may be skipped between here and the push_back.
        if (!byName.emplace(tc.name, tags.size()).second) continue;   // two project nodes of one name
        Tag t;
        t.reg = watch->Add(tc.reg);   // tags of one register share its log-on
        // tc is moved from here on, so its register is added to the watch before this line and the
        // texts below are made from t.cfg.
        t.cfg = std::move(tc);
        t.change = "{\"name\":" + JsonString(t.cfg.name) + ",\"value\":";
        t.headBytes = t.change.size();
        t.tail = ",\"register\":\"" + zulctl::FormatRegister(t.cfg.reg) + "\",\"format\":\"" + FormatName(t.cfg.format) +
                 "\",\"writable\":" + (t.cfg.writable ? "true" : "false") + "}";
        tags.push_back(std::move(t));
    }
    watch_ = std::move(watch);
    std::unique_lock lock(mutex_);
    tags_ = std::move(tags);
    byName_ = std::move(byName);
    // Gives each tag a complete object with a null value before anyone can read it; Json and
    // JoinChanged rely on change ending in a closing brace.
    for (auto& t : tags_) Update(t, zulctl::WatchedValue{});
    malloc_trim(0);   // what reading the configuration and the project took goes back
    return true;
}

const std::string& Console::StatusJson(int status, bool have) {
    // Slot 0 is for "no value yet" and slot status + 1 for a real status, so status 0 ("not yet
    // read") lands in slot 1 and the two texts stay apart. The reference returned holds only until
    // the next call, whose resize may move the strings.
    const size_t at = have ? size_t(status) + 1 : 0;
    if (statusJson_.size() <= at) statusJson_.resize(at + 1);
    std::string& s = statusJson_[at];
    if (s.empty()) s = ",\"statusText\":" + JsonString(have ? StatusText(status, driver_.get()) : "no value yet");
    return s;
}

// Called for every change of every tag: built by appending into the tag's own string.
void Console::Update(Tag& t, const zulctl::WatchedValue& v) {
    t.status = v.status;
    t.change.resize(t.headBytes);   // the name stays: nothing else of the tag is touched
    if (v.have) {
        zulmqtt::Decoded d = zulmqtt::DecodeTag(t.cfg, v.raw);
        t.change += d.json;
        if (!d.numbers.empty()) t.trend.Add(v.stampMs, d.numbers[0], size_t(cfg_.trendPoints), cfg_.trendEveryMs);
    } else {
        t.change += "null";
    }
    // Room for any 64-bit number in decimal, which takes at most 20 characters; to_chars writes no
    // terminating zero, so the append uses the end pointer it returns.
    char num[24];
    t.change += ",\"status\":";
    t.change.append(num, std::to_chars(num, num + sizeof num, v.status).ptr);
    t.change += StatusJson(v.status, v.have);
    t.change += ",\"ts\":";
    t.change.append(num, std::to_chars(num, num + sizeof num, v.stampMs).ptr);
    t.change += v.stale ? ",\"stale\":true}" : ",\"stale\":false}";
}

// Drops the closing brace of change and goes on with tail, which starts with a comma and brings
// its own brace: {"name":...,"stale":false} becomes {"name":...,"stale":false,"register":...}.
std::string Console::Tag::Json() const { return change.substr(0, change.size() - 1) + tail; }

// zul raises its watchdog counter every 10 s: looked at once a second.
void Console::SampleWatchdog() {
    if (cfg_.srw.empty()) return;
    auto wd = zulctl::ReadWatchdog(cfg_.srw, uint32_t((cfg_.segment & 0xFFFF) + 515) * 2);
    std::lock_guard lock(healthMutex_);
    // The first reading has nothing to be compared with and does not count as movement. A failed
    // reading leaves lastWatchdog_ alone, so the next good one is compared with the last good one.
    if (wd && lastWatchdog_ && *wd != *lastWatchdog_) {
        watchdogChanged_ = Clock::now();
        watchdogMoved_ = true;
    }
    if (wd) lastWatchdog_ = wd;
}

void Console::PollLoop() {
    const auto period = std::chrono::milliseconds(cfg_.pollMs);
    auto next = Clock::now();
    auto nextSetUp = Clock::now();
    auto nextWatchdog = Clock::now();
    // stop_ is looked at once a round, so Stop may have to wait for the round in progress and the
    // sleep after it.
    while (!stop_) {
        if (Clock::now() >= nextWatchdog) {
            SampleWatchdog();
            // Comes before SetUpTags in the first round, so a driver that zul has already named
            // supplies its words for the first status texts.
            LoadDriver();
            nextWatchdog = Clock::now() + 1s;
        }
        if (!watch_ && Clock::now() >= nextSetUp && !SetUpTags()) nextSetUp = Clock::now() + 1s;
        if (watch_) {
            const auto changed = watch_->Poll();   // in index order
            // Copied into an atomic because Write and HealthJson need it on other threads, where
            // watch_ must not be touched.
            zulUp_ = watch_->zulUp();
            ++rounds_;
            if (!changed.empty()) {
                {
                    // Taken after Poll has returned, so readers wait only while texts are rebuilt,
                    // not while zul is asked.
                    std::unique_lock lock(mutex_);
                    // All tags changed in one round get the same number, and seq_ takes it only
                    // after the last of them is updated. Several tags may share a register; each
                    // of them is rebuilt and counted.
                    const uint64_t seq = seq_ + 1;
                    for (auto& t : tags_)
                        if (std::binary_search(changed.begin(), changed.end(), t.reg)) {
                            Update(t, watch_->at(t.reg));
                            t.seq = seq;
                            ++updates_;
                        }
                    seq_ = seq;
                }
            }
            // Called even in rounds without changes: changes held back by eventMs earlier would
            // otherwise wait until some tag changed again.
            Publish();
        }
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now;   // a slow round is not made up in a burst
        std::this_thread::sleep_until(next);
    }
}

std::string Console::TagsJson() const {
    std::shared_lock lock(mutex_);
    return JoinChanged(0);
}

void Console::Publish() {
    if (published_ == seq_) return;
    const auto now = Clock::now();
    if (now - lastPublish_ < std::chrono::milliseconds(cfg_.eventMs)) return;
    lastPublish_ = now;
    published_ = seq_.load();
    // The notifier runs with this lock held, so SetNotifier waits for a running call to end before
    // it replaces the function. A notifier that called SetNotifier itself would deadlock.
    std::lock_guard lock(notifyMutex_);
    if (notify_) notify_();
}

void Console::SetNotifier(std::function<void()> notify) {
    std::lock_guard lock(notifyMutex_);
    notify_ = std::move(notify);
}

std::string Console::JoinChanged(uint64_t after, std::string_view prefix, std::string_view suffix) const {
    // Needs mutex_ held by the caller. The length is summed first, so the text is built in one
    // allocation; both loops must pick the same tags, or the reserve no longer fits.
    size_t bytes = prefix.size() + 2 + suffix.size();
    for (const auto& t : tags_)
        if (t.seq > after || after == 0) bytes += t.change.size() + 1 + (after == 0 ? t.tail.size() : 0);
    std::string out;
    out.reserve(bytes);
    out += prefix;
    out += '[';
    const size_t first = out.size();
    for (const auto& t : tags_)
        if (t.seq > after || after == 0) {
            if (out.size() > first) out += ',';
            if (after == 0) {
                out.append(t.change, 0, t.change.size() - 1);
                out += t.tail;
            } else {
                out += t.change;
            }
        }
    out += ']';
    out += suffix;
    return out;
}

std::optional<std::string> Console::TagJson(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    return tags_[it->second].Json();
}

std::optional<std::string> Console::TrendJson(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    const Tag& t = tags_[it->second];
    std::string out = "{\"name\":" + JsonString(name) + ",\"now\":" + std::to_string(NowMs()) + ",\"points\":[";
    // The longest point is a comma, brackets, a 20-digit time and about 13 characters of number,
    // well under 64.
    char buf[64];
    bool first = true;
    t.trend.ForEach([&](uint64_t ms, double v) {
        // JSON has no NaN or infinity: such a point is left out, which leaves first as it is and
        // so puts no comma too many.
        if (!std::isfinite(v)) return;
        std::snprintf(buf, sizeof buf, "%s[%llu,%.7g]", first ? "" : ",", static_cast<unsigned long long>(ms), v);
        out += buf;
        first = false;
    });
    return out + "]}";
}

uint64_t Console::sequence() const { return seq_.load(); }

std::shared_ptr<const std::string> Console::TakeChanges(uint64_t& last) {
    std::shared_lock lock(mutex_);
    const uint64_t seq = seq_.load();
    // published_ decides when an event is due, seq_ what it holds. With last 4, published_ 5 and
    // seq_ 7 the event brings changes 5 to 7 and last becomes 7, so publishing 7 later sends this
    // stream nothing twice.
    if (stop_ || published_.load() <= last) return {};
    // The streams that kept up ask for the same changes: one event made for them all.
    std::lock_guard cl(cacheMutex_);
    // Streams at the same last number and sequence get the same text: two at 12, asked at 15,
    // share one event, including its "now". The starting cacheFrom_ is a number no stream holds,
    // so the first call always builds.
    if (cacheFrom_ != last || cacheTo_ != seq) {
        // 0: nothing sent yet, so every tag
        cacheText_ = std::make_shared<const std::string>(
            JoinChanged(last, "data: {\"now\":" + std::to_string(NowMs()) + ",\"tags\":", "}\n\n"));
        cacheFrom_ = last;
        cacheTo_ = seq;
    }
    last = seq;
    return cacheText_;
}

WriteOutcome Console::Write(const std::string& name, std::string_view body) {
    TagConfig tag;
    {
        std::shared_lock lock(mutex_);
        auto it = byName_.find(name);
        if (it == byName_.end()) return {404, kUnknownTag, "no tag \"" + name + "\", nothing written"};
        // A copy, so that mutex_ is free while the write waits for its turn and for zul; held that
        // long, it would stop the poll thread.
        tag = tags_[it->second].cfg;
    }
    if (!tag.writable) return {403, kNotWritable, "tag \"" + name + "\" is not writable, nothing written"};
    std::string why;
    auto numbers = ParseWriteBody(body, why);
    if (!numbers) return {400, kBadPayload, why + ", nothing written"};
    auto bytes = zulmqtt::EncodeTag(tag, *numbers, why);
    if (!bytes) return {422, kDoesNotFit, why + ", nothing written"};
    if (!zulUp_) return {503, kNoAnswer, "zul is not running, nothing written"};
    // One write at a time under one request number; a caller waits at most as
    // long as a write may take, then hears that the writer is busy.
    std::unique_lock lock(writeMutex_, std::defer_lock);
    // This wait and the one for zul's answer each have the full time-out: with writeTimeoutMs 3000
    // a caller may wait close to 6 seconds in all.
    if (!lock.try_lock_for(std::chrono::milliseconds(cfg_.writeTimeoutMs)))
        return {503, kBusy, "other writes are waiting, nothing written"};
    std::string err;
    // Taken at the first write that gets this far and kept for later ones. If it cannot be had,
    // writeLease_ stays empty and the next write tries again.
    if (!writeLease_) writeLease_ = zulctl::FilenoLease::Take(cfg_.dir, zulctl::FilenoLease::kFirst, false, err);
    if (!writeLease_) return {503, kNoAnswer, "cannot take a request number: " + err};
    zulctl::Client client(cfg_.dir, cfg_.fifo);
    auto rep = client.Write(tag.reg, writeLease_->number(), *bytes, std::chrono::milliseconds(cfg_.writeTimeoutMs), err);
    if (!rep) {
        // Only requests handed to zul are counted: the refusals above change neither counter,
        // while no answer or a result other than 1 counts as failed.
        ++writesFailed_;
        return {504, kNoAnswer, "no answer from zul: " + err};
    }
    const int r = rep->entry.result;
    (r == 1 ? writesDone_ : writesFailed_)++;
    std::shared_lock dl(mutex_);
    return {HttpStatusOfResult(r), r, r == 1 ? "done" : StatusText(r, driver_.get())};
}

std::string Console::HealthJson() {
    using nlohmann::json;
    zulctl::Client client(cfg_.dir, cfg_.fifo);
    const zulctl::Status st = client.ReadStatus();
    json h;
    // counters stays null if the statistics file cannot be opened, which tells a reader "not
    // known" rather than zero.
    h["zul"] = {{"up", zulUp_.load()}, {"queuedRequestFiles", st.queuedRequestFiles}, {"counters", nullptr}};
    // zul's own counters (passes, device results, queue depths); the page makes rates of them.
    if (std::ifstream stats(client.files().dataDir + zul::kStatsFile); stats)
        h["zul"]["counters"] = json(zulctl::CounterWords(stats));
    h["flags"] = {{"timeout", st.timeout}, {"comerror", st.comerror}};
    h["registers"] = {{"nodes", st.nodeCount}, {"ok", st.ok}, {"failed", st.failed}, {"unread", st.unread}};
    // Time-outs and failures per station, over the registers shown.
    std::map<int, std::pair<int, int>> stations;
    {
        std::shared_lock lock(mutex_);
        h["tags"] = tags_.size();
        for (const auto& t : tags_) {
            // Looking a station up creates it with two zeros, so stations without trouble are
            // listed too, and the map puts them in order of number. Statuses 0 and 1 add to
            // neither count.
            auto& s = stations[t.cfg.reg.plcno];
            if (t.status == zul::kResTimeout) ++s.first;
            else if (t.status >= 3) ++s.second;
        }
    }
    json sj = json::array();
    for (const auto& [plc, c] : stations) sj.push_back({{"station", plc}, {"timeouts", c.first}, {"failures", c.second}});
    h["stations"] = sj;
    // zulweb's own rounds since the last report.
    {
        std::lock_guard lock(healthMutex_);
        const auto now = Clock::now();
        // The rates cover the time since the last report, whoever asked for it: 50 rounds in 5
        // seconds give 10 per second. The lower bound keeps two reports in quick succession from
        // dividing by zero.
        const double secs = std::max(0.001, std::chrono::duration<double>(now - rateSince_).count());
        h["web"] = {{"rounds", rounds_.load()},
                    {"roundsPerSecond", double(rounds_ - rateRounds_) / secs},
                    {"updatesPerSecond", double(updates_ - rateUpdates_) / secs},
                    {"streams", streams.load()},
                    {"writesDone", writesDone_.load()},
                    {"writesFailed", writesFailed_.load()}};
        rateSince_ = now;
        rateRounds_ = rounds_;
        rateUpdates_ = updates_;
        if (!cfg_.srw.empty()) {
            // Means nothing until the counter has been seen to move, so secondsSinceChange is null
            // and advancing false until then.
            const double since = std::chrono::duration<double>(now - watchdogChanged_).count();
            h["watchdog"] = {{"value", lastWatchdog_ ? json(*lastWatchdog_) : json(nullptr)},
                             {"advancing", watchdogMoved_ && since < kWatchdogStill.count()},
                             {"secondsSinceChange", watchdogMoved_ ? json(since) : json(nullptr)}};
        }
    }
    std::shared_ptr<const zuldrv::DriverDesc> driver;
    {
        std::shared_lock lock(mutex_);
        driver = driver_;
    }
    // The driver's own counters file in the port folder, if its description names one.
    json counters = json::object();
    if (driver && !driver->counters.empty()) {
        const std::string text = FileText(client.files().dataDir + driver->counters, 4096);
        if (!text.empty()) counters[driver->name] = text;
    }
    h["driverCounters"] = counters;
    std::vector<std::string> log;
    if (!cfg_.log.empty()) log = TailLines(cfg_.log, 40);
    // zul names its driver in the port folder, and says in the flag file why it has none;
    // otherwise its log tells (its end, else its beginning, where the driver is loaded).
    if (st.comerrorText.rfind("no driver", 0) == 0) h["driver"] = {{"state", "refused"}, {"detail", st.comerrorText}};
    else if (driver) h["driver"] = {{"state", "loaded"}, {"detail", driver->name}};
    else h["driver"] = DriverState(log);
    // The end of a long log may no longer show the driver being loaded, so its first 32 KiB are
    // searched, and only if nothing above gave an answer.
    if (h["driver"]["state"] == "unknown" && !cfg_.log.empty()) h["driver"] = DriverState(Lines(FileText(cfg_.log, 32768)));
    if (driver) h["driver"]["name"] = driver->name;
    // Up to 40 lines were read for the search above; the report carries the last 20.
    if (log.size() > 20) log.erase(log.begin(), log.end() - 20);
    json lj = json::array();
    for (auto& l : log) lj.push_back(l);
    h["log"] = {{"file", cfg_.log}, {"readable", cfg_.log.empty() ? false : bool(std::ifstream(cfg_.log))}, {"lines", lj}};
    // The log and the driver's counters may hold bytes that are not UTF-8, on which dump throws by
    // default; replace puts the replacement character there and the report still goes out.
    return h.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace zulweb
