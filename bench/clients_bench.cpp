// One-shot clients beside the limit of their path.
//  - ClientsBesideLimit/clients:N (N = 1, 10, 50, 200): N client threads of
//    the client library, each writing a value (two words) and reading it back
//    under FILENOs of its own, for kRunTime: first against the limit loop,
//    then against a real zul, in the same run. The limit loop is the least a
//    server of this path must do: one thread reads the same FIFO messages and
//    answers each with a reply file written in place under its write lock
//    (open, lock, write, close), with no device and no lists behind it; its
//    clients wait for replies the same way as zul's (the library's wait).
//    Counters: requests/s on each side (`limit_req/s`, `req/s`) and their
//    ratio (`ratio_to_limit`), write and read-back latency p50/p99 on each
//    side, wrong or missing answers (`wrong`), CPU per request of zul
//    (`zul_cpu_us/req`) and of the client process (`client_cpu_us/req`, the
//    client threads and the library's watcher thread; `limit_client_cpu_us/req`
//    includes the limit loop's own thread). CPU is read from /proc once
//    before and once after each side's run.
//  - ZUL_BENCH_BIN_DIR runs another build's zul and zulproj (a "before" figure).
//  - With ZUL_BENCH_STRACE=1 a `strace -c -f` is attached to zul for its run
//    and `zul_syscalls/req` is its count of system calls over the requests
//    served (the summary goes to stderr). Its figures of speed are then not
//    zul's: use it for the count only. ZUL_BENCH_STRACE=perf counts them
//    with `perf stat -e raw_syscalls:sys_enter` instead (no summary by call,
//    but zul runs at about its own speed, so FIFO reads carry as many
//    messages as they would).
//  - ZUL_BENCH_KIND=write (or read) makes every client only write (only
//    read), so that a count is one kind's; the default is the write and
//    read-back mix. The latency counters of the kind not sent stay 0.
//  The folders are on a RAM disk (/dev/shm) where there is one, as a panel's
//  volatile folder is; zul runs with the umask of its packaged service (0007)
//  and without the simulated PLC's stats and control files.
#include "server_benchutil.h"
#include "zulclient.h"
#include "zulharness.h"

#include <zul/filelock.h>
#include <zul/fifomsg.h>
#include <zul/portfiles.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zulbench;

constexpr auto kRunTime = 5s;

std::string RunBase() { return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp"; }

// The limit: a thread that answers the FIFO's one-shot messages at once, each
// with a reply file written in place under its write lock. Written values are
// kept in memory, so that a read-back answers with them.
class LimitLoop {
public:
    explicit LimitLoop(const std::string& dir) : dir_(dir) {
        const std::string fifo = dir + "/" + zul::kGuiFifoFile;
        if (::mkfifo(fifo.c_str(), 0660) != 0) std::abort();
        read_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        keep_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);   // no end-of-file between clients
        if (read_ < 0 || keep_ < 0) std::abort();
        thread_ = std::thread([this] { Run(); });
    }
    ~LimitLoop() {
        stop_ = true;
        thread_.join();
        ::close(keep_);
        ::close(read_);
    }

private:
    void Run() {
        std::vector<uint8_t> pending;
        std::vector<uint8_t> chunk(65536);
        while (!stop_) {
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(read_, chunk.data(), chunk.size());
            if (n <= 0) continue;
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
            std::size_t at = 0;
            while (pending.size() - at >= zul::kFifoHeaderBytes) {
                zul::FifoRequest h;
                std::memcpy(&h, pending.data() + at, sizeof h);
                if (h.length < zul::kFifoHeaderBytes) std::abort();   // only our clients write here
                if (pending.size() - at < h.length) break;
                Answer(h, {pending.data() + at + sizeof h, h.length - sizeof h});
                at += h.length;
            }
            pending.erase(pending.begin(), pending.begin() + long(at));
        }
    }

    void Answer(const zul::FifoRequest& h, std::span<const uint8_t> data) {
        if (h.cmd != zul::kCmdRead && h.cmd != zul::kCmdWrite) return;
        const RegRequest req = h.request;
        zul::RtEntry e{};
        e.request = req;
        e.kind = h.cmd;
        e.result = 1;
        e.inUse = 1;
        e.FILENO = h.FILENO;
        std::vector<uint8_t>& stored = values_[req.addr];
        stored.resize(size_t(zul::GetRegBuffLen(req)));
        if (h.cmd == zul::kCmdWrite) std::memcpy(stored.data(), data.data(), std::min(data.size(), stored.size()));
        iovec iov[2] = {{&e, sizeof e}, {stored.data(), h.cmd == zul::kCmdRead ? stored.size() : 0}};
        const std::string path = dir_ + "/" + zul::ReplyFileName(h.FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
        if (fd < 0) return;
        zul::LockWholeFd(fd, F_WRLCK);
        (void)!::pwritev(fd, iov, 2, 0);
        ::close(fd);
    }

    std::string dir_;
    int read_ = -1, keep_ = -1;
    std::atomic<bool> stop_{false};
    std::map<uint32_t, std::vector<uint8_t>> values_;
    std::thread thread_;
};

RegRequest Target(int c) { return Word(uint32_t(10000 + 4 * c), 2, 0); }

struct Figures {
    std::mutex m;
    std::vector<double> writeMs, readMs;
    long requests = 0, wrong = 0;
};

enum class Kinds { both, writes, reads };

Kinds KindsSent() {
    const char* kind = std::getenv("ZUL_BENCH_KIND");
    const std::string k = kind ? kind : "";
    return k == "write" ? Kinds::writes : k == "read" ? Kinds::reads : Kinds::both;
}

// One request of a single kind; false when its answer was wrong or missing.
bool OneOfKind(zulctl::Client& client, Kinds kind, int c, uint32_t round, std::vector<double>& ms) {
    std::string err;
    const auto t0 = std::chrono::steady_clock::now();
    const uint16_t fileno = uint16_t(1000 + 2 * c);
    bool right = false;
    if (kind == Kinds::writes) {
        const std::vector<uint8_t> values{uint8_t(round), uint8_t(c), uint8_t(~round), uint8_t(~c)};
        const auto wr = client.Write(Target(c), fileno, values, 10s, err);
        right = wr && wr->entry.result == 1;
    } else {
        const auto back = client.Read(Target(c), fileno, 10s, err);
        right = back && back->entry.result == 1;
    }
    ms.push_back(MsSince(t0));
    return right;
}

// One client: write a value, read it back (or send one kind only), until told to stop.
void WriteReadBack(const std::string& dir, int c, const std::atomic<bool>& stop, Figures& out) {
    zulctl::Client client(dir);
    std::vector<double> w, r;
    long requests = 0, wrong = 0;
    const Kinds kind = KindsSent();
    for (uint32_t round = 0; !stop; ++round) {
        if (kind == Kinds::both) {
            WriteAndReadBack(client, Target(c), uint16_t(1000 + 2 * c), c, round, w, r, wrong);
            requests += 2;
            continue;
        }
        if (!OneOfKind(client, kind, c, round, kind == Kinds::writes ? w : r)) ++wrong;
        ++requests;
    }
    std::lock_guard lock(out.m);
    out.writeMs.insert(out.writeMs.end(), w.begin(), w.end());
    out.readMs.insert(out.readMs.end(), r.begin(), r.end());
    out.requests += requests;
    out.wrong += wrong;
}

struct SideResult {
    double requestsPerSecond = 0, writeP50 = 0, writeP99 = 0, readP50 = 0, readP99 = 0;
    double clientCpuUsPerRequest = 0, serverCpuUsPerRequest = 0;
    long requests = 0, wrong = 0;
};

SideResult RunClients(const std::string& dir, int clients, pid_t server) {
    Figures figures;
    std::atomic<bool> stop{false};
    const double client0 = CpuSeconds(::getpid()), server0 = server ? CpuSeconds(server) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) threads.emplace_back(WriteReadBack, dir, c, std::cref(stop), std::ref(figures));
    std::this_thread::sleep_for(kRunTime);
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    SideResult s;
    s.requests = figures.requests;
    s.wrong = figures.wrong;
    s.requestsPerSecond = double(figures.requests) / seconds;
    s.writeP50 = Percentile(figures.writeMs, 50);
    s.writeP99 = Percentile(figures.writeMs, 99);
    s.readP50 = Percentile(figures.readMs, 50);
    s.readP99 = Percentile(figures.readMs, 99);
    const double perRequest = 1e6 / double(std::max(1L, figures.requests));
    s.clientCpuUsPerRequest = (CpuSeconds(::getpid()) - client0) * perRequest;
    if (server) s.serverCpuUsPerRequest = (CpuSeconds(server) - server0) * perRequest;
    return s;
}

// `strace -c -f` (or `perf stat`) attached to a process for as long as the
// object lives; the count of system calls it saw.
class SyscallCount {
public:
    SyscallCount(pid_t pid, bool perf)
        : out_(RunBase() + "/clients_bench_strace." + std::to_string(::getpid())), perf_(perf) {
        child_ = ::fork();
        if (child_ == 0) {
            const std::string p = std::to_string(pid);
            if (perf)
                ::execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", p.c_str(), "-o",
                         out_.c_str(), nullptr);
            else
                ::execlp("strace", "strace", "-c", "-f", "-q", "-p", p.c_str(), "-o", out_.c_str(), nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(500ms);   // attached to every thread
    }
    // Detaches and returns the calls counted (0 when strace could not run).
    long Finish() {
        if (child_ <= 0) return 0;
        ::kill(child_, SIGINT);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        std::ifstream in(out_);
        std::string line, total;
        while (std::getline(in, line)) {
            std::cerr << line << "\n";
            if (perf_ && line.find("raw_syscalls:sys_enter") != std::string::npos) total = line;
            if (!perf_ && line.find("total") != std::string::npos) total = line;
        }
        std::remove(out_.c_str());
        if (perf_) return std::atol(total.c_str());   // "count,,event,..."
        std::istringstream fields(total);
        std::string pct, seconds, usecs;
        long calls = 0;
        fields >> pct >> seconds >> usecs >> calls;
        return calls;
    }
    ~SyscallCount() { Finish(); }

private:
    std::string out_;
    bool perf_ = false;
    pid_t child_ = -1;
};

void ClientsBesideLimit(benchmark::State& state) {
    // zul runs with the packaged service's umask, as on a panel.
    ::umask(0007);
    const int clients = int(state.range(0));
    const std::string count = std::getenv("ZUL_BENCH_STRACE") ? std::getenv("ZUL_BENCH_STRACE") : "";
    for (auto _ : state) {
        SideResult limit;
        {
            char tmpl[64];
            std::snprintf(tmpl, sizeof tmpl, "%s/zullimit.XXXXXX", RunBase().c_str());
            if (!::mkdtemp(tmpl)) std::abort();
            {
                LimitLoop loop(tmpl);
                limit = RunClients(tmpl, clients, 0);
            }
            fs::remove_all(tmpl);
        }
        // Another build's zul (and zulproj) for a before/after figure.
        const char* other = std::getenv("ZUL_BENCH_BIN_DIR");
        zulctl::ZulHarness zul(other && *other ? other : ZUL_BIN_DIR, ZUL_LIB_DIR, RunBase());
        // The simulated PLC's own files (stats rewritten, control looked for,
        // per command) are not zul's cost.
        zul.SetEnv("SIMPLC_STATS", "");
        zul.SetEnv("SIMPLC_CONTROL", "");
        std::string error;
        if (!zul.Start(zulctl::PortDescription(10, {}), error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::optional<SyscallCount> calls;
        if (count == "1" || count == "perf") calls.emplace(zul.pid(), count == "perf");
        const SideResult z = RunClients(zul.dataDir().string(), clients, zul.pid());
        if (calls) state.counters["zul_syscalls/req"] = double(calls->Finish()) / double(std::max(1L, z.requests));
        state.counters["limit_req/s"] = limit.requestsPerSecond;
        state.counters["req/s"] = z.requestsPerSecond;
        state.counters["ratio_to_limit"] = z.requestsPerSecond / limit.requestsPerSecond;
        state.counters["limit_write_p50_ms"] = limit.writeP50;
        state.counters["limit_write_p99_ms"] = limit.writeP99;
        state.counters["write_p50_ms"] = z.writeP50;
        state.counters["write_p99_ms"] = z.writeP99;
        state.counters["read_p50_ms"] = z.readP50;
        state.counters["read_p99_ms"] = z.readP99;
        state.counters["zul_cpu_us/req"] = z.serverCpuUsPerRequest;
        state.counters["client_cpu_us/req"] = z.clientCpuUsPerRequest;
        state.counters["limit_client_cpu_us/req"] = limit.clientCpuUsPerRequest;
        state.counters["wrong"] = double(limit.wrong + z.wrong);
    }
}
BENCHMARK(ClientsBesideLimit)->ArgName("clients")->Arg(1)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
