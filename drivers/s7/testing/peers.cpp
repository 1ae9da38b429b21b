/*
 * Supplies the other ends that the S7 driver is tested against, and a way to call the driver
 * itself. A snap7 server is compiled on demand and run as a process, a node script acts as a
 * second client, and Plugin loads the driver library and calls it through its C entry point.
 * RecordingProxy and FakePlc are loopback servers inside the test process, each with one thread
 * that serves one client at a time. Their recorded frames and values are shared with the test
 * under mu_, and their destructors set stop_ and join the thread before closing the listening
 * socket.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace s7test {

namespace {

const fs::path kPeers = S7_PEERS_DIR;
// Built from kPeers, so it must stay below it: globals of one source file are initialised in the
// order they are written.
const fs::path kSnap7Src = kPeers / "node-snap7" / "deps" / "snap7" / "src";

// Leaves the port at 0 so that the kernel picks a free one, then reads it back with getsockname;
// tests running in parallel do not collide. The socket already listens on return, so a client can
// connect before anyone calls accept. On failure the result is -1 and `port` is unchanged.
int Listen(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits up to 100 ms for `fd` to become readable; false while `stop` is not set.
bool Readable(int fd, const std::atomic<bool>& stop) {
    // The 100 ms is just how often `stop` is looked at; the wait itself goes on until the
    // descriptor is ready or `stop` is set. poll also wakes for a hang-up or an error, which the
    // caller's next recv or accept then sees.
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
}

// One whole TPKT frame, or empty when the peer closed or `stop` was set.
zuls7::Bytes ReadFrame(int fd, const std::atomic<bool>& stop) {
    zuls7::Bytes f(4);
    std::size_t have = 0, want = 4;
    while (have < want) {
        if (!Readable(fd, stop)) return {};
        // Asking for no more than want - have keeps the start of a following frame in the socket
        // for the next call.
        const ssize_t n = ::recv(fd, f.data() + have, want - have, 0);
        if (n <= 0) return {};
        have += std::size_t(n);
        // True once per frame, when the header is complete: a valid TpktLength is at least 7, so
        // `want` is no longer 4 afterwards. For a header 3, 0, 0, 22 the buffer grows to 22 and 18
        // more bytes are read.
        if (have == 4 && want == 4) {
            want = zuls7::TpktLength(f);
            if (want == 0) return {};
            f.resize(want);
        }
    }
    return f;
}

bool SendAll(int fd, const zuls7::Bytes& b) {
    std::size_t at = 0;
    while (at < b.size()) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE could end the test process.
        const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += std::size_t(n);
    }
    return true;
}

uint16_t Be16(const zuls7::Bytes& b, std::size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

}  // namespace

// Returns the path of the server binary, or an empty path with the reason in `why`. The binary is
// kept between runs.
fs::path Snap7Host(std::string& why) {
    const fs::path out = fs::path(S7_BUILD_DIR) / "snap7host";
    const fs::path host = fs::path(S7_TESTING_DIR) / "snap7host.cpp";
    if (!fs::exists(kSnap7Src / "core" / "s7_server.cpp")) {
        why = "snap7's sources are not in " + kPeers.string() + " (scripts/setup fetches them with npm)";
        return {};
    }
    // Tests run in parallel processes: one builds, the others wait.
    const int lock = ::open((out.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock blocks until the holder's descriptor is closed. The check for an existing binary has
    // to stay below it, so that a process that waited finds the finished build instead of starting
    // its own.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        why = "cannot lock " + out.string() + ".lock";
        if (lock >= 0) ::close(lock);
        return {};
    }
    std::error_code ec;
    // Compares with the time of snap7host.cpp alone; after a change to snap7's own sources, delete
    // the binary to have it rebuilt.
    if (!fs::exists(out) || fs::last_write_time(out, ec) < fs::last_write_time(host, ec)) {
        const fs::path tmp = out.string() + ".tmp";
        std::vector<std::string> argv{"/usr/bin/g++", "-O1", "-w", "-pthread", "-I", (kSnap7Src / "sys").string(),
                                      "-I", (kSnap7Src / "core").string(), "-o", tmp.string(), host.string()};
        for (const char* f : {"sys/snap_msgsock.cpp", "sys/snap_sysutils.cpp", "sys/snap_tcpsrvr.cpp",
                              "sys/snap_threads.cpp", "core/s7_isotcp.cpp", "core/s7_peer.cpp", "core/s7_server.cpp"})
            argv.push_back((kSnap7Src / f).string());
        std::string output;
        if (RunTool(argv, output, 120s) != 0) {
            why = "building snap7's server failed: " + output;
            ::close(lock);
            return {};
        }
        // The compiler writes to a temporary name and the result is moved into place, so a failed
        // or interrupted build leaves no half-written file at the path that later runs accept.
        fs::rename(tmp, out, ec);
    }
    ::close(lock);
    return out;
}

bool Snap7Server::Start(int port) {
    std::string why;
    const fs::path host = Snap7Host(why);
    if (host.empty()) return false;
    std::error_code ec;
    // Readiness is found by searching the log for "ready", so a log left by an earlier run would
    // end the wait too soon.
    fs::remove(log_, ec);
    if (!proc_.Start({host.string(), std::to_string(port)}, log_)) return false;
    // The wait also ends when the process dies, for instance because it could not use the port.
    // The second Alive() tells that apart from a start that worked.
    return Eventually([&] { return Log().find("ready") != std::string::npos || !proc_.Alive(); }, 10s) &&
           proc_.Alive();
}

std::string JsClient(int port, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/node", (fs::path(S7_TESTING_DIR) / "jsclient.js").string(),
                                  std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    ::setenv("S7_PEERS_DIR", S7_PEERS_DIR, 1);
    std::string out;
    // The tool's result is not looked at, so a failing client shows up only in the text returned.
    RunTool(argv, out, 15s);
    return out;
}

// Reads the first flat array in the text: "[1, 2, 3]" gives 1, 2, 3. It expects decimal numbers
// separated by commas or spaces, and keeps the low 8 bits of each. An empty array or a missing
// bracket gives an empty vector.
std::vector<uint8_t> JsonBytes(const std::string& json) {
    std::vector<uint8_t> v;
    const auto open = json.find('['), close = json.find(']');
    if (open == std::string::npos || close == std::string::npos) return v;
    const char* p = json.c_str() + open + 1;
    while (*p && *p != ']') {
        char* end = nullptr;
        v.push_back(uint8_t(std::strtol(p, &end, 10)));
        p = end;
        while (*p == ',' || *p == ' ') ++p;
    }
    return v;
}

ComInfo S7ComInfo(const S7Options& o, uint16_t portNo) {
    ComInfo ci{};
    ci.linkType = 2;
    ci.portNo = portNo;
    const uint8_t ip[4] = {127, 0, 0, 1};
    // Copying the bytes keeps the octets in this order in memory whatever the byte order of the
    // machine.
    std::memcpy(&ci.baudRate, ip, 4);  // first octet in byte 16
    // Port and time-out go in low byte first: port 1102 (0x044E) is stored as 0x4E, 0x04.
    ci.reserved2[0] = uint8_t(o.tcpPort);
    ci.reserved2[1] = uint8_t(o.tcpPort >> 8);
    ci.reserved2[2] = uint8_t(o.timeoutMs);
    ci.reserved2[3] = uint8_t(o.timeoutMs >> 8);
    ci.reserved2[4] = o.rack;
    ci.reserved2[5] = o.slot;
    ci.reserved2[6] = o.connectionType;
    ci.maxWordPack = 1000;
    ci.maxBitPack = 8000;
    return ci;
}

RegRequest S7Request(uint16_t area, uint16_t db, uint8_t widthCode, uint32_t addr, uint16_t width) {
    RegRequest r{};
    r.portNo = 1;
    r.regid = area;
    r.areaNo = db;
    r.widthCode = widthCode;
    r.addr = addr;
    r.width = width;
    return r;
}

// The low four bits of the width code are the bytes per element, with 0 counting as one byte: 10
// elements take 20 bytes with code 2 and 10 bytes with code 0.
int32_t ByteCount(const RegRequest& r) {
    const int code = r.widthCode & 0x0F;
    return int32_t(r.width) * (code == 0 ? 1 : code);
}

Plugin::Plugin(const ComInfo& ci, const PlcDrvHost* host) : ci_(ci) {
    void* handle = ::dlopen((std::string(ZUL_LIB_DIR) + "/libzuls7.so").c_str(), RTLD_NOW);
    if (handle) cmd_ = reinterpret_cast<PlcDrvCmdFn>(::dlsym(handle, "PlcDrvCmd"));
    if (cmd_) {
        // The plugin gets the address of the member copy, not of the caller's argument, so the
        // pointer stays valid until Destroy.
        void* argv[] = {&ci_, const_cast<PlcDrvHost*>(host), nullptr};
        // Init is given the address of thiz_ so that it can store its instance there; Command
        // later passes the stored value itself.
        cmd_("Init", &thiz_, argv);
    }
}

Plugin::~Plugin() {
    if (cmd_ && thiz_) {
        void* argv[] = {&ci_, nullptr};
        cmd_("Destroy", &thiz_, argv);
    }
}

int32_t Plugin::Read(const RegRequest& r, std::vector<uint8_t>& out) {
    // The 0xEE filling makes bytes that the driver did not write visible to the test.
    out.assign(std::size_t(ByteCount(r)), 0xEE);
    return Command("RdOne", r, out);
}

int32_t Plugin::Write(const RegRequest& r, std::vector<uint8_t> values) { return Command("WrOne", r, values); }

// Needs a plugin that was loaded. The argument block points at the local copy of `r` and at `buf`,
// so it is valid only during the call, and the buffer's size is what the driver sees as the byte
// count.
int32_t Plugin::Command(const char* name, RegRequest r, std::vector<uint8_t>& buf) {
    DrvRwArgs a{&r, int32_t(buf.size()), buf.data()};
    UserOper ops{};
    void* argv[] = {&a, &ci_, &ops, nullptr};
    return cmd_(name, thiz_, argv);
}

// ---- recording proxy ------------------------------------------------------------------

RecordingProxy::RecordingProxy(int target) : target_(target) {
    // Listening comes before the thread starts, so port_ is set when the constructor returns and
    // is not written while the thread runs.
    listenFd_ = Listen(port_);
    thread_ = std::thread([this] { Run(); });
}

RecordingProxy::~RecordingProxy() {
    stop_ = true;
    // Join before closing: the thread may still be polling listenFd_, and a closed number could be
    // reused for another file. It notices stop_ within about 100 ms.
    thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<zuls7::Bytes> RecordingProxy::Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
}

// Connect and setup frames are recorded as well, so a test that cares about later requests can
// clear the list once the link is up.
void RecordingProxy::Clear() {
    std::lock_guard<std::mutex> l(mu_);
    requests_.clear();
}

void RecordingProxy::Run() {
    // One client at a time, frame by frame: the client's frame is recorded
    // and passed on, then the server's answer is passed back.
    while (!stop_) {
        if (!Readable(listenFd_, stop_)) return;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ConnectTo(target_);
        while (server >= 0 && !stop_) {
            const zuls7::Bytes request = ReadFrame(client, stop_);
            if (request.empty()) break;
            {
                // Recorded before it is passed on, so a client that has its reply can rely on the
                // request being in the list.
                std::lock_guard<std::mutex> l(mu_);
                requests_.push_back(request);
            }
            SendAll(server, request);
            // Expects exactly one reply frame per request. With a silent server the thread waits
            // here until the server closes or stop_ is set.
            const zuls7::Bytes reply = ReadFrame(server, stop_);
            if (reply.empty()) break;
            SendAll(client, reply);
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }
}

// ---- fake CPU ----------------------------------------------------------------------------

FakePlc::FakePlc(FakeMode mode, uint16_t pdu) : mode_(mode), pdu_(pdu) {
    listenFd_ = Listen(port_);
    thread_ = std::thread([this] { Run(); });
}

FakePlc::~FakePlc() {
    stop_ = true;
    thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void FakePlc::Run() {
    while (!stop_) {
        if (!Readable(listenFd_, stop_)) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the handshake, so connections that break off early are included.
        ++connections_;
        Serve(fd);
        ::close(fd);
    }
}

void FakePlc::Serve(int fd) {
    using namespace zuls7;
    // Connection request: answer with a confirm, note the remote TSAP.
    Bytes f = ReadFrame(fd, stop_);
    // The remote TSAP is read from the fixed bytes 20 and 21, which fits the parameter order
    // ConnectRequest builds and needs at least 22 bytes.
    if (f.size() < 22 || f[5] != 0xE0) return;
    {
        std::lock_guard<std::mutex> l(mu_);
        tsaps_.push_back(Be16(f, 20));
    }
    // The confirm is the request's own COTP part with the type byte changed; Tpkt puts a new
    // header in front.
    Bytes cc(f.begin() + 4, f.end());
    cc[1] = 0xD0;
    SendAll(fd, Tpkt(cc));
    // Setup communication.
    f = ReadFrame(fd, stop_);
    // A view into `f`, so it must not be used once `f` is assigned the next frame. The 18 bytes
    // checked below are a 10-byte header and 8 of parameters, with the wished size last.
    const auto setup = PduOf(f);
    if (setup.size() < 18) return;
    {
        std::lock_guard<std::mutex> l(mu_);
        pduWishes_.push_back(uint16_t(setup[16] << 8 | setup[17]));
    }
    // Answers with pdu_ whatever the client wished for, which lets a test force small batches.
    Bytes ack{0x32, 3, 0, 0, setup[4], setup[5], 0, 8, 0, 0, 0, 0, 0xF0, 0, 0, 1, 0, 1, uint8_t(pdu_ >> 8),
              uint8_t(pdu_)};
    SendAll(fd, DataFrame(ack));
    // Reads: items of byte transport, answered with 0xA5 bytes.
    for (;;) {
        f = ReadFrame(fd, stop_);
        const auto req = PduOf(f);
        // An empty frame and any function other than read end the connection here.
        if (req.size() < 12 || req[10] != 0x04) return;
        ++reads_;
        const std::size_t count = req[11];
        uint16_t ref = uint16_t(req[4] << 8 | req[5]);
        if (mode_ == FakeMode::silent) continue;
        if (mode_ == FakeMode::wrongRef) ref = uint16_t(ref + 1);
        Bytes data;
        // The count byte and the data both follow `answered`, so the reply is consistent in itself
        // and differs from the request in its item count alone.
        const std::size_t answered = mode_ == FakeMode::wrongCount ? count - 1 : count;
        for (std::size_t i = 0; i < answered; ++i) {
            // Item specs start after the 10-byte header, the function and the count. For i = 1 the
            // block is at 24 and its element count at 28 and 29.
            const std::size_t item = 12 + 12 * i;   // the item's address block
            std::size_t n = std::size_t(req[item + 4] << 8 | req[item + 5]);
            // The length field below shrinks along with the data, so the fault shows only when the
            // size is compared with the request.
            if (mode_ == FakeMode::wrongSize) --n;
            // The length is given in bits, high byte first: 200 bytes are 1600 bits, sent as 0x06,
            // 0x40.
            data.insert(data.end(), {0xFF, 0x04, uint8_t((n * 8) >> 8), uint8_t(n * 8)});
            data.insert(data.end(), n, 0xA5);
            if (i + 1 < answered && n % 2) data.push_back(0);
        }
        Bytes pdu{0x32, 3, 0, 0, uint8_t(ref >> 8), uint8_t(ref), 0, 2, uint8_t(data.size() >> 8),
                  uint8_t(data.size()), 0, 0, 0x04, uint8_t(answered)};
        pdu.insert(pdu.end(), data.begin(), data.end());
        Bytes frame = DataFrame(pdu);
        if (mode_ == FakeMode::garbage) frame.assign(frame.size(), 0x5A);
        if (mode_ == FakeMode::drip) {
            // One byte every 150 ms keeps the socket active while the whole frame is late: 25
            // bytes take 3.75 s. A time-out that started again with each byte would not end this.
            for (uint8_t b : frame) {
                // The client gave up and closed: serve the next one.
                if (stop_ || !SendAll(fd, Bytes{b})) return;
                std::this_thread::sleep_for(150ms);
            }
        } else {
            SendAll(fd, frame);
        }
    }
}

}  // namespace s7test
