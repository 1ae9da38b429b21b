// zul as a Modbus TCP slave against libmodbus's own server loop.
//  - ReplyLoop: a libmodbus server thread (modbus_receive + modbus_reply over
//    a mapping of 10,000 holding registers), the limit of the platform.
//  - ReplyProcess: the same loop in a process of its own, as zul is: each
//    request then switches between two processes, not two threads of one.
//  - ZulSlave/C: a real zul in slave mode (data folder on /dev/shm,
//    comIntervals C) serving its LW through the Modbus plug-in.
// Both are read by the same raw libmodbus master in this process, 16
// holding registers a request, request after request for a fixed window.
// Figures: req/s; p50_us and p99_us, the median and the 99th percentile of
// the time of one request as the master sees it; cpu_us/req, the server's CPU time (user + system) per request (the
// thread's for ReplyLoop, the process's for ReplyProcess, the whole zul
// process's for ZulSlave); ratio_to_reply, req/s over ReplyLoop's of the
// same run, and ratio_to_process, over ReplyProcess's.
#include "modbus_benchutil.h"
#include "proc_benchutil.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 2s;
constexpr int kRegisters = 16;

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// What the master saw in one window.
struct Window {
    double rate = 0;   // requests per second
    double p50us = 0;  // median request time
    double p99us = 0;
    uint64_t requests = 0;
    double cpuSeconds = 0;  // the server's, meanwhile
};

void CloseMaster(modbus_t* ctx) {
    if (!ctx) return;
    modbus_close(ctx);
    modbus_free(ctx);
}

// A raw libmodbus master on `port`, connected within 10 s, or nothing.
modbus_t* ConnectMaster(int port) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, 1);
        uint16_t regs[kRegisters];
        if (modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, kRegisters, regs) == kRegisters) return ctx;
        CloseMaster(ctx);
    }
    return nullptr;
}

// Reads kRegisters holding registers request after request for kWindow.
Window Measure(modbus_t* ctx) {
    std::vector<double> times;
    times.reserve(200000);
    uint16_t regs[kRegisters];
    const auto start = Clock::now(), until = start + kWindow;
    for (auto t = start; t < until;) {
        const bool ok = modbus_read_registers(ctx, 0, kRegisters, regs) == kRegisters;
        const auto now = Clock::now();
        if (ok) times.push_back(std::chrono::duration<double, std::micro>(now - t).count());
        t = now;
    }
    Window w;
    w.requests = times.size();
    w.rate = double(times.size()) / std::chrono::duration<double>(kWindow).count();
    if (!times.empty()) {
        std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
        w.p50us = times[times.size() / 2];
        const std::size_t at99 = times.size() * 99 / 100;
        std::nth_element(times.begin(), times.begin() + long(at99), times.end());
        w.p99us = times[at99];
    }
    return w;
}

// The benchmark's rounds on `master` (none without one); `cpu` reads the
// server's CPU seconds.
Window MeasureRounds(benchmark::State& state, modbus_t* master, const std::function<double()>& cpu) {
    Window w;
    for (auto _ : state) {
        if (!master) break;
        const double cpu0 = cpu();
        w = Measure(master);
        w.cpuSeconds = cpu() - cpu0;
    }
    return w;
}

double& ReplyRate() {
    static double rate = 0;
    return rate;
}
double& ProcessRate() {
    static double rate = 0;
    return rate;
}

void Report(benchmark::State& state, const Window& w) {
    state.counters["req/s"] = w.rate;
    state.counters["p50_us"] = w.p50us;
    state.counters["p99_us"] = w.p99us;
    state.counters["cpu_us/req"] = w.requests ? 1e6 * w.cpuSeconds / double(w.requests) : 0;
    if (ReplyRate() > 0) state.counters["ratio_to_reply"] = w.rate / ReplyRate();
    if (ProcessRate() > 0) state.counters["ratio_to_process"] = w.rate / ProcessRate();
}

// libmodbus's own server: one master after the other, each served until it goes.
void ServeMasters(modbus_t* server, int listenFd, modbus_mapping_t* map, const std::atomic<bool>& stop) {
    while (!stop) {
        int fd = listenFd;
        if (modbus_tcp_accept(server, &fd) < 0) return;
        uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
        for (int n; (n = modbus_receive(server, q)) >= 0;)
            if (n > 0) modbus_reply(server, q, n, map);
        close(modbus_get_socket(server));
    }
}

double ThreadCpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void ReplyLoop(benchmark::State& state) {
    const int port = FreePort();
    modbus_t* server = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 10000, 0);
    const int listenFd = modbus_tcp_listen(server, 1);
    std::atomic<bool> stop{false};
    std::thread thread([&] { ServeMasters(server, listenFd, map, stop); });
    clockid_t cpuClock{};
    pthread_getcpuclockid(thread.native_handle(), &cpuClock);
    modbus_t* master = ConnectMaster(port);
    const Window w = MeasureRounds(state, master, [&] { return ThreadCpuSeconds(cpuClock); });
    stop = true;
    CloseMaster(master);
    shutdown(listenFd, SHUT_RDWR);  // ends a pending accept
    thread.join();
    close(listenFd);
    modbus_free(server);
    modbus_mapping_free(map);
    if (!master) {
        state.SkipWithError("no connection");
        return;
    }
    ReplyRate() = w.rate;
    Report(state, w);
}

using benchutil::CpuSeconds;

void ReplyProcess(benchmark::State& state) {
    const int port = FreePort();
    const pid_t child = fork();
    if (child == 0) {
        modbus_t* server = modbus_new_tcp("127.0.0.1", port);
        modbus_mapping_t* map = modbus_mapping_new(0, 0, 10000, 0);
        const int listenFd = modbus_tcp_listen(server, 1);
        const std::atomic<bool> stop{false};
        ServeMasters(server, listenFd, map, stop);
        _exit(0);
    }
    modbus_t* master = ConnectMaster(port);
    const Window w = MeasureRounds(state, master, [&] { return CpuSeconds(child); });
    CloseMaster(master);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (!master) {
        state.SkipWithError("no connection");
        return;
    }
    ProcessRate() = w.rate;
    Report(state, w);
}

void ZulSlave(benchmark::State& state) {
    const int comIntervals = int(state.range(0));
    char tmpl[] = "/dev/shm/zulmbs.XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no folder on /dev/shm");
        return;
    }
    const fs::path root = tmpl;
    for (const char* d : {"drv/Service/Ethernet", "v", "w", "root"}) fs::create_directories(root / d);
    fs::create_symlink(fs::path(ZUL_LIB_DIR) / "libzulmodbus.so", root / "drv/Service/Ethernet/drv_1.so");
    const int port = FreePort();
    std::ofstream(root / "p.toml") << "[[port]]\nlinkType = \"tcp\"\nportNo = 1\nplcAddress = \"127.0.0.1\"\n"
                                   << "masterSlaveMode = 1\nslaveNo = 1\ncomIntervals = " << comIntervals << "\n"
                                   << "[port.driver]\nname = \"modbus\"\ntcpPort = " << port << "\n";
    const pid_t zul = mbbench::StartZul(root);
    modbus_t* master = ConnectMaster(port);
    const Window w = MeasureRounds(state, master, [&] { return CpuSeconds(zul); });
    CloseMaster(master);
    kill(zul, SIGKILL);
    waitpid(zul, nullptr, 0);
    fs::remove_all(root);
    if (!master) {
        state.SkipWithError("zul's slave did not answer");
        return;
    }
    Report(state, w);
}

BENCHMARK(ReplyLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReplyProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZulSlave)->ArgName("comIntervals")->Arg(0)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
