/*
 * Parses a fault list into options and plays a panel that answers request frames accordingly. A
 * frame goes from SimTransport::Send, or from an endpoint made by Attach, into Session::Handle,
 * which counts it, looks up a fault, lets Serve build the proper reply and then spoils, delays or
 * drops that reply. A link has its own Session with the transfer state, while request counts,
 * openings, file records and identity sit in one Shared block under a mutex. A transfer runs in a
 * fixed order on one link: head, data packets, final check.
 */
#include "simpanel.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "global.h"

namespace qmtools {

namespace {

// Head and final-check replies carry the status in byte 1; data replies carry it in byte 2, behind
// the sequence number.
constexpr std::uint8_t kAck = 6;
constexpr std::uint8_t kNak = 21;
constexpr std::uint8_t kNoDataNeeded = 16;
constexpr std::size_t kFramesKept = 64;

struct KindName {
    const char* name;
    SimFaultKind kind;
};
// ParseSimFaults compares these names exactly once the suffixes are cut off. A new name must not
// contain 'x', '#', ':' or ',', because those marks split an item. SimFaultsHelp spells the names
// out separately and has to be changed along with the table.
constexpr KindName kKinds[] = {
    {"noreply", SimFaultKind::NoReply}, {"badsum", SimFaultKind::BadChecksum}, {"badcode", SimFaultKind::BadCode},
    {"badseq", SimFaultKind::BadSequence}, {"nak", SimFaultKind::Refuse}, {"skip", SimFaultKind::NoDataNeeded},
    {"late", SimFaultKind::Late}, {"absent", SimFaultKind::Absent},
};

// Takes decimal digits only, so a sign, a space or an empty text fails. value is written only on
// success, so a caller's default survives a failure.
bool ParseNumber(std::string_view text, int& value, int low, int high)
{
    // Nine digits give at most 999999999, which fits a 32-bit int, so the sum below cannot
    // overflow before the range test.
    if (text.empty() || text.size() > 9)
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    value = v;
    return true;
}

// The last byte is a placeholder for the checksum over the bytes before it, so the frame must
// already have its full length and must not be empty. Any later change to the bytes needs another
// call.
void SealFrame(std::vector<std::uint8_t>& frame)
{
    frame.back() = CalcXor(frame.data(), static_cast<std::uint16_t>(frame.size() - 1));
}

// Code, status and checksum: StatusReply(10, 6) gives 10, 6, 12, since 10 XOR 6 is 12.
std::vector<std::uint8_t> StatusReply(std::uint8_t code, std::uint8_t status)
{
    std::vector<std::uint8_t> reply{code, status, 0};
    SealFrame(reply);
    return reply;
}

void RealSleep(unsigned ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// One bad item discards the whole list and leaves a message in error, which is not touched on
// success. A repeated delay= or panels= overwrites the earlier value, whereas faults are collected
// in list order, which FaultFor relies on.
std::optional<SimOptions> ParseSimFaults(std::string_view text, std::string& error)
{
    SimOptions options;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // Without a comma the remainder becomes empty and the loop ends after this item. Empty
        // items are skipped, so "nak,,late," yields two faults.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty())
            continue;
        if (item.starts_with("delay=")) {
            if (!ParseNumber(item.substr(6), options.packetDelayMs, 0, 60000)) {
                error = "bad packet delay in \"" + std::string(item) + "\" (0 to 60000 ms)";
                return std::nullopt;
            }
            continue;
        }
        if (item == "noaccess") {
            options.unopenable = true;
            continue;
        }
        if (item.starts_with("panels=")) {
            if (!ParseNumber(item.substr(7), options.panels, 1, 64)) {
                error = "bad panel count in \"" + std::string(item) + "\" (1 to 64)";
                return std::nullopt;
            }
            continue;
        }
        std::string_view rest = item;
        // Returns the text behind the last mark and shortens rest to what stands before it. An
        // empty value, as in "noreply#", still counts as present, so ParseNumber refuses it
        // instead of the default being used.
        auto cut = [&rest](char mark) -> std::optional<std::string_view> {
            const auto pos = rest.rfind(mark);
            if (pos == std::string_view::npos)
                return std::nullopt;
            std::string_view value = rest.substr(pos + 1);
            rest = rest.substr(0, pos);
            return value;
        };
        SimFault fault;
        bool countGiven = false;
        const auto bad = [&](const char* what) {
            error = std::string("bad ") + what + " in fault \"" + std::string(item) + "\"\n" + SimFaultsHelp();
            return std::nullopt;
        };
        // Suffixes come off from the right, so the order x, #, : matters. "noreply:11#3x2" gives
        // count 2, then first 3, then command 11, and leaves "noreply" as the kind. Cutting at the
        // colon first would leave "11#3x2" as the command.
        if (auto k = cut('x')) {
            if (!ParseNumber(*k, fault.count, 1, INT_MAX / 2))
                return bad("repeat count");
            countGiven = true;
        }
        if (auto n = cut('#')) {
            if (!ParseNumber(*n, fault.first, 1, INT_MAX / 2))
                return bad("request number");
        }
        std::optional<std::string_view> command = cut(':');
        bool known = false;
        for (const auto& k : kKinds) {
            if (rest == k.name) {
                fault.kind = k.kind;
                known = true;
            }
        }
        if (!known)
            return bad("fault kind");
        // The default depends on the kind, so it is set once the kind is known and before an
        // explicit command replaces it.
        fault.command = fault.kind == SimFaultKind::NoDataNeeded ? 10 : 11;
        if (command) {
            int code = 0;
            if (!ParseNumber(*command, code, 0, 255) || !(code == 1 || code == 2 || code == 10 || code == 11 || code == 12))
                return bad("command (1, 2, 10, 11 or 12)");
            fault.command = static_cast<std::uint8_t>(code);
        }
        if (fault.kind == SimFaultKind::Absent && !countGiven)
            fault.count = INT_MAX / 2;  // no panel at all, unless limited
        options.faults.push_back(fault);
    }
    return options;
}

std::string SimFaultsHelp()
{
    return "Simulated panel faults: --simulate=FAULT[,FAULT...]\n"
           "  FAULT = KIND[:CMD][#N][xK]   the Nth..(N+K-1)th request of command CMD (counted over the run)\n"
           "          delay=MS             pause MS milliseconds before each data acknowledgement\n"
           "          panels=N             N simulated panels (1 to 64), ports sim-1..sim-N\n"
           "          noaccess             panels attached that cannot be opened (no driver, no permission)\n"
           "  KIND  = noreply  no answer            badsum  wrong checksum byte\n"
           "          badcode  wrong command code   badseq  data acknowledged with the previous number\n"
           "          nak      refused (status 21)  skip    file head answered with status 16\n"
           "          late     answer comes after 3 s (misses a 2 s wait, meets the final check's)\n"
           "          absent   no panel attached (every link opening unless xK)\n"
           "  CMD   = 1, 2, 10 (file head), 11 (data, default), 12 (final check); skip defaults to 10\n"
           "  N, K  default to 1. Example: --simulate=noreply:11#3x2,nak:12\n";
}

// The panel, its sessions and its transports hold this by shared_ptr, so a link can outlive the
// CSimulatedPanel object. Whatever changes after construction is accessed under mutex; options is
// written only in the constructor, which is why Connect and Attach read it without the lock.
struct CSimulatedPanel::Shared {
    SimOptions options;
    mutable std::mutex mutex;
    // Counts requests per command code over all links. A repeat sent after a lost reply takes the
    // next number, so a fault on one request does not hit its repeat unless the count covers that
    // too.
    std::map<int, int> seen;
    int openings = 0;
    // Keyed by name: a second transfer of the same name replaces the earlier record.
    std::map<std::string, StoredFile> files;
    std::vector<std::vector<std::uint8_t>> firstFrames;
    slave_info identity{};
    version_info version{};

    // The fault for the nth request of a command, if any. Locked by the caller.
    std::optional<SimFaultKind> FaultFor(std::uint8_t command, int n) const
    {
        // The first match wins, so list order decides when ranges overlap. For "#3x2" requests 3
        // and 4 match: 4 - 3 is 1, below 2, but 5 - 3 is not. Absent is passed over because it
        // concerns link openings, not requests.
        for (const auto& f : options.faults) {
            if (f.kind != SimFaultKind::Absent && f.command == command && n >= f.first && n - f.first < f.count)
                return f.kind;
        }
        return std::nullopt;
    }
};

// One link's transfer state, on the panel's side.
class CSimulatedPanel::Session : public CSimulatedPanel::Endpoint {
public:
    explicit Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Holds the panel's lock for the whole request, so Serve and the methods it calls use shared_
    // without locking; std::mutex is not recursive, and locking again there would be an error. An
    // empty result means that the panel stays silent.
    std::optional<Reply> Handle(const std::uint8_t* frame, int length) override
    {
        std::lock_guard lock(shared_->mutex);
        // Logged before the checksum test, so damaged frames show up here although they are not
        // counted in seen.
        if (shared_->firstFrames.size() < kFramesKept)
            shared_->firstFrames.emplace_back(frame, frame + length);
        // A frame with a bad checksum is ignored, as noise on the line.
        if (length < 2 || CalcXor(frame, static_cast<std::uint16_t>(length - 1)) != frame[length - 1])
            return std::nullopt;
        const std::uint8_t command = frame[0];
        const int n = ++shared_->seen[command];
        const std::optional<SimFaultKind> fault = shared_->FaultFor(command, n);

        std::optional<std::vector<std::uint8_t>> reply;
        // Refuse and NoDataNeeded bypass Serve, so the transfer state stays as it was and a
        // refused packet can be sent again. The faults further down act after Serve has done its
        // work: with NoReply a data packet is stored and only its acknowledgement is lost.
        if (fault == SimFaultKind::Refuse)
            reply = Refusal(frame, length);
        else if (fault == SimFaultKind::NoDataNeeded && command == 10)
            reply = StatusReply(10, kNoDataNeeded);
        else
            reply = Serve(frame, length);
        if (!reply)
            return std::nullopt;

        Reply out{std::move(*reply), 0};
        // Having no fault is mapped to Refuse, whose reply is already complete, so both end in
        // default and go out unchanged.
        switch (fault.value_or(SimFaultKind::Refuse)) {
        case SimFaultKind::NoReply:
            return std::nullopt;
        case SimFaultKind::BadChecksum:
            // XOR with a nonzero value changes the byte whatever it was, so the checksum is sure
            // to be wrong.
            out.bytes.back() ^= 0x5A;
            break;
        case SimFaultKind::BadCode:
            // Sealed again so that the code is the only error: the reply to command 11 starts with
            // 12 but has a matching checksum.
            out.bytes[0] = static_cast<std::uint8_t>(out.bytes[0] + 1);
            SealFrame(out.bytes);
            break;
        case SimFaultKind::BadSequence:
            // Only data replies have a sequence number to falsify. Number 5 becomes 4, and 0 wraps
            // to 255.
            if (command == 11 && out.bytes.size() == 4) {
                out.bytes[1] = static_cast<std::uint8_t>(out.bytes[1] - 1);
                SealFrame(out.bytes);
            }
            break;
        case SimFaultKind::Late:
            out.lateMs = kSimLateReplyMs;
            break;
        default:
            break;
        }
        return out;
    }

private:
    // A data refusal repeats the packet's sequence number and is four bytes long; others have
    // three. The frame 11, 0, 11 is answered with 11, 0, 21, 30.
    static std::vector<std::uint8_t> Refusal(const std::uint8_t* frame, int length)
    {
        if (frame[0] == 11 && length >= 3) {
            std::vector<std::uint8_t> reply{11, frame[1], kNak, 0};
            SealFrame(reply);
            return reply;
        }
        return StatusReply(frame[0], kNak);
    }

    std::optional<std::vector<std::uint8_t>> Serve(const std::uint8_t* frame, int length)
    {
        switch (frame[0]) {
        case 1:
        case 2: {
            if (length != 8 || std::memcmp(frame + 1, "Zarvik", 6) != 0)
                return std::nullopt;  // not meant for this panel
            // Code, payload and checksum: 1 + 27 + 1 = 29 or 1 + 17 + 1 = 19. These sizes and the
            // two memcpy lengths must change together.
            std::vector<std::uint8_t> reply(frame[0] == 1 ? 29 : 19);
            reply[0] = frame[0];
            if (frame[0] == 1)
                std::memcpy(reply.data() + 1, &shared_->identity, 27);
            else
                std::memcpy(reply.data() + 1, &shared_->version, 17);
            SealFrame(reply);
            return reply;
        }
        case 10:
            return FileHead(frame, length);
        case 11:
            return FileData(frame, length);
        case 12:
            return FileCheck(frame, length);
        default:
            return std::nullopt;
        }
    }

    // A new head drops an unfinished transfer on this link, even if the head itself is then
    // refused. Numbers arrive with the low byte first, so data length bytes 0 and 2 mean 512.
    std::vector<std::uint8_t> FileHead(const std::uint8_t* frame, int length)
    {
        active_ = false;
        // code, size, data length, digest, name of 1..255 bytes with its zero, checksum
        if (length < 25 || length > 24 + 255 || frame[length - 2] != 0)
            return StatusReply(10, kNak);
        StoredFile file;
        // The check above made sure of a zero just before the checksum, so this read cannot run
        // past the frame.
        file.name.assign(reinterpret_cast<const char*>(frame + 23));  // up to its zero
        file.size = static_cast<std::uint32_t>(frame[1]) | static_cast<std::uint32_t>(frame[2]) << 8 |
                    static_cast<std::uint32_t>(frame[3]) << 16 | static_cast<std::uint32_t>(frame[4]) << 24;
        dataLength_ = frame[5] | (frame[6] << 8);
        if (dataLength_ == 0 || file.name.empty())
            return StatusReply(10, kNak);
        std::memcpy(file.md5.data(), frame + 7, 16);
        file.contentKept = file.size <= shared_->options.keepContentUpTo;
        file_ = std::move(file);
        digest_ = CMd5();
        nextSequence_ = 0;
        packets_ = 0;
        lastLength_ = 0;
        active_ = true;
        // Recorded at once: File() shows the announced file with received 0 and verified false
        // until FileCheck replaces the entry. Progress in between is kept only in file_.
        shared_->files[file_.name] = file_;
        return StatusReply(10, kAck);
    }

    // A new packet must carry the next number and exactly the expected length. Otherwise, unless
    // it repeats the last packet, it is refused under its own number and the state does not
    // change.
    std::vector<std::uint8_t> FileData(const std::uint8_t* frame, int length)
    {
        const std::uint8_t sequence = length >= 2 ? frame[1] : 0;
        std::vector<std::uint8_t> reply{11, sequence, kNak, 0};
        if (length >= 3 && active_) {
            const int d = length - 3;
            const std::uint32_t left = file_.size - file_.received;
            // Every packet is full except perhaps the last. A size of 1000 with a data length of
            // 512 takes packets of 512 and 488 bytes; after that expected is 0 and further new
            // packets are refused.
            const int expected = static_cast<int>(left < static_cast<std::uint32_t>(dataLength_) ? left : dataLength_);
            // An empty file still takes one packet without data, and packets_ keeps a second one
            // from counting as new.
            const bool firstOfEmpty = file_.size == 0 && packets_ == 0;
            if (sequence == nextSequence_ && d == expected && (d > 0 || firstOfEmpty)) {
                digest_.Update(frame + 2, static_cast<std::size_t>(d));
                if (file_.contentKept)
                    file_.content.insert(file_.content.end(), frame + 2, frame + 2 + d);
                file_.received += static_cast<std::uint32_t>(d);
                lastLength_ = d;
                // Wraps from 255 to 0, so 0 does not show that nothing has arrived; packets_ tells
                // that. The repeat test below needs it as well, because before the first packet
                // nextSequence_ - 1 is 255.
                ++nextSequence_;
                ++packets_;
                reply[2] = kAck;
            } else if (packets_ > 0 && sequence == static_cast<std::uint8_t>(nextSequence_ - 1) && d == lastLength_) {
                reply[2] = kAck;  // our acknowledgement was lost: take the repeat without storing it twice
            }
        }
        SealFrame(reply);
        return reply;
    }

    // A well-formed check ends the transfer whatever its result, so another one is refused until a
    // new head arrives. To pass, the byte count must be complete, and the computed digest, the one
    // from the head and the one in this frame must agree.
    std::vector<std::uint8_t> FileCheck(const std::uint8_t* frame, int length)
    {
        if (length != 18 || !active_)
            return StatusReply(12, kNak);
        active_ = false;
        CMd5 copy = digest_;
        const auto actual = copy.Final();
        file_.verified = file_.received == file_.size && actual == file_.md5 &&
                         std::memcmp(frame + 1, file_.md5.data(), 16) == 0;
        shared_->files[file_.name] = file_;
        // Has to come after the copy into the shared records, or they would lose the content.
        file_.content.clear();
        return StatusReply(12, file_.verified ? kAck : kNak);
    }

    std::shared_ptr<Shared> shared_;
    bool active_ = false;
    StoredFile file_;
    CMd5 digest_;
    int dataLength_ = 0;
    std::uint8_t nextSequence_ = 0;
    std::int64_t packets_ = 0;
    int lastLength_ = 0;
};

namespace {

// Send runs the request through the session at once and queues the reply; Receive hands replies
// out in order and plays their lateness against the caller's timeout. No thread is involved.
class SimTransport : public CUsbTransport {
public:
    SimTransport(std::shared_ptr<CSimulatedPanel::Session> session, std::shared_ptr<void> keepAlive, bool absent,
                 bool realTime, int packetDelayMs)
        : session_(std::move(session)), keepAlive_(std::move(keepAlive)), absent_(absent), realTime_(realTime),
          packetDelayMs_(packetDelayMs)
    {
    }

    bool OpenPipe(UsbPipe pipe) override
    {
        // Decided when Connect made this transport, so opening the same object again keeps
        // failing; another attempt needs another Connect.
        if (absent_)
            return false;
        (pipe == UsbPipe::Out ? outOpen_ : inOpen_) = true;
        return true;
    }
    void ClosePipe(UsbPipe pipe) override { (pipe == UsbPipe::Out ? outOpen_ : inOpen_) = false; }
    bool IsPipeOpen(UsbPipe pipe) const override { return pipe == UsbPipe::Out ? outOpen_ : inOpen_; }
    void DropStaleReplies() override { replies_.clear(); }

    bool Send(const std::uint8_t* data, int length, unsigned) override
    {
        if (!outOpen_ || length <= 0)
            return false;
        auto reply = session_->Handle(data, length);
        // Sleeps even when realTime_ is false. Handle has released the panel's lock by now, so
        // other links can go on meanwhile.
        if (data[0] == 11 && packetDelayMs_ > 0)
            RealSleep(static_cast<unsigned>(packetDelayMs_));
        if (reply)
            replies_.push_back(std::move(*reply));
        // True means only that the panel was given the frame; an ignored request or a lost reply
        // shows up as a timeout in Receive.
        return true;
    }

    UsbRecv Receive(std::uint8_t* buffer, int capacity, int& received, unsigned timeoutMs) override
    {
        received = 0;
        if (!inOpen_)
            return UsbRecv::Error;
        // A reply 3000 ms late misses a 2000 ms timeout: the wait runs out, lateMs is cleared and
        // the next Receive gets the reply at once, unless DropStaleReplies has emptied the queue.
        // With a timeout of 3000 ms or more it is waited for and delivered.
        if (replies_.empty() || replies_.front().lateMs > timeoutMs) {
            Wait(timeoutMs);
            if (!replies_.empty())
                replies_.front().lateMs = 0;  // it arrives after the reader gave up
            return UsbRecv::Timeout;
        }
        auto reply = std::move(replies_.front());
        replies_.pop_front();
        Wait(reply.lateMs);
        // A reply longer than the buffer is cut to capacity, and the rest is lost because the
        // reply has already left the queue.
        received = static_cast<int>(reply.bytes.size() < static_cast<std::size_t>(capacity) ? reply.bytes.size()
                                                                                          : static_cast<std::size_t>(capacity));
        std::memcpy(buffer, reply.bytes.data(), static_cast<std::size_t>(received));
        return UsbRecv::Data;
    }

private:
    // With realTime_ off the pause is skipped but the result stays the same, so timeouts can be
    // tested without sleeping.
    void Wait(unsigned ms) const
    {
        if (realTime_)
            RealSleep(ms);
    }

    std::shared_ptr<CSimulatedPanel::Session> session_;
    std::shared_ptr<void> keepAlive_;
    bool absent_;
    bool realTime_;
    int packetDelayMs_;
    bool outOpen_ = false;
    bool inOpen_ = false;
    std::deque<CSimulatedPanel::Endpoint::Reply> replies_;
};

}  // namespace

CSimulatedPanel::CSimulatedPanel(SimOptions options, int number) : shared_(std::make_shared<Shared>())
{
    shared_->options = std::move(options);
    slave_info& id = shared_->identity;
    id.hwId = 0x00005A31;
    char serial[16];
    // Ten characters and two digits fill exactly the 12 bytes copied below, without the
    // terminating zero. Number 101 would get the same serial as 1.
    std::snprintf(serial, sizeof serial, "SIM-PANEL-%02d", number % 100);
    std::memcpy(id.devId, serial, 12);
    const std::uint8_t mac[6] = {0x02, 0x5A, 0x52, 0x00, 0x00, static_cast<std::uint8_t>(number)};
    std::memcpy(id.macAddr, mac, 6);
    const std::uint8_t ip[4] = {192, 168, 1, 20};
    std::memcpy(id.ipAddr, ip, 4);
    version_info& v = shared_->version;
    v.runMode = 1;
    const std::uint16_t versions[6] = {0x0102, 0x0300, 0x0211, 0x0105, 0x0001, 0x0007};
    std::memcpy(v.versions, versions, sizeof versions);
}

CSimulatedPanel::~CSimulatedPanel() = default;

// Uses up one opening number per call, so it must run once per link. With "absentx2" openings 1
// and 2 fail and the third succeeds; unopenable makes all of them fail. It takes the lock itself,
// so the caller must not hold it.
bool CSimulatedPanel::OpeningIsAbsent()
{
    std::lock_guard lock(shared_->mutex);
    const int n = ++shared_->openings;
    bool absent = shared_->options.unopenable;
    for (const auto& f : shared_->options.faults)
        absent = absent || (f.kind == SimFaultKind::Absent && n >= f.first && n - f.first < f.count);
    return absent;
}

// Returns a transport even when the panel is absent; the failure appears in OpenPipe. Attach
// reports the same case with a null pointer.
std::unique_ptr<CUsbTransport> CSimulatedPanel::Connect()
{
    const bool absent = OpeningIsAbsent();
    return std::make_unique<SimTransport>(std::make_shared<Session>(shared_), shared_, absent,
                                          shared_->options.realTime, shared_->options.packetDelayMs);
}

namespace {

// Adds the packet delay to data acknowledgements, as the in-process transport sleeps it.
class DelayedEndpoint : public CSimulatedPanel::Endpoint {
public:
    DelayedEndpoint(std::unique_ptr<CSimulatedPanel::Session> session, int packetDelayMs)
        : session_(std::move(session)), packetDelayMs_(packetDelayMs)
    {
    }
    std::optional<Reply> Handle(const std::uint8_t* frame, int length) override
    {
        auto reply = session_->Handle(frame, length);
        // The delay is not slept here but passed on in lateMs for the caller to keep. A Late fault
        // with delay=20 gives 3020 ms.
        if (reply && length > 0 && frame[0] == 11)
            reply->lateMs += static_cast<unsigned>(packetDelayMs_);
        return reply;
    }

private:
    std::unique_ptr<CSimulatedPanel::Session> session_;
    int packetDelayMs_;
};

}  // namespace

std::unique_ptr<CSimulatedPanel::Endpoint> CSimulatedPanel::Attach()
{
    if (OpeningIsAbsent())
        return nullptr;
    return std::make_unique<DelayedEndpoint>(std::make_unique<Session>(shared_), shared_->options.packetDelayMs);
}

std::string CSimulatedPanel::Serial() const
{
    std::lock_guard lock(shared_->mutex);
    // The length is explicit because the 12 serial bytes are stored without a terminating zero.
    return std::string(reinterpret_cast<const char*>(shared_->identity.devId), 12);
}

slave_info CSimulatedPanel::Identity() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->identity;
}

version_info CSimulatedPanel::Version() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->version;
}

std::optional<CSimulatedPanel::StoredFile> CSimulatedPanel::File(const std::string& name) const
{
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->files.find(name);
    if (it == shared_->files.end())
        return std::nullopt;
    // A copy made under the lock, kept content included, so later transfers do not change what the
    // caller holds.
    return it->second;
}

std::vector<CSimulatedPanel::StoredFile> CSimulatedPanel::Files() const
{
    std::lock_guard lock(shared_->mutex);
    std::vector<StoredFile> out;
    // The map is sorted by key, so files come out in name order, not in order of arrival.
    for (const auto& [name, file] : shared_->files)
        out.push_back(file);
    return out;
}

int CSimulatedPanel::RequestsSeen(std::uint8_t command) const
{
    std::lock_guard lock(shared_->mutex);
    // Looks up with find because operator[] would insert an entry and is not available in a const
    // method.
    const auto it = shared_->seen.find(command);
    return it == shared_->seen.end() ? 0 : it->second;
}

std::vector<std::vector<std::uint8_t>> CSimulatedPanel::FirstRequests() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->firstFrames;
}

}  // namespace qmtools
