// Modbus plug-in benchmark: holding registers refreshed per second.
//  - RawLoop/N: a libmodbus client reading N holding registers per request in
//    a tight loop.
//  - ZulFastPass/N/C: a real zul (data folder on /dev/shm, comIntervals 0)
//    whose fast pass reads one logged-on register of N words through the
//    Modbus plug-in, request after request; with C = 1 the server's values
//    change with every read, with C = 0 they stay. For N = 1000 the plug-in splits
//    each of zul's reads into 8 Modbus requests (of 125 registers at most),
//    so zul's own work per read is shared by 8 exchanges; its ratio is taken
//    to a raw loop of 125 registers, the same Modbus request size.
//    The machine is shared and its speed drifts, so ZulFastPass takes its
//    ratio from windows side by side: zul stopped (SIGSTOP), a raw loop of
//    the same request size for a window, zul running alone for a window, five
//    times; `ratio_to_raw` is the median of the five pairs' ratios, the other
//    figures the medians of zul's windows (`raw_regs/s` of the raw ones).
//    `ratio_to_raw_proc` is the same to a raw loop run as a process of its
//    own (forked for its window), as zul is: the in-process loop and the
//    server are threads of one process and switch between them cheaper.
//    ZUL_BENCH_BIN_DIR runs another build's zul (a "before" figure).
//  - PluginDirect/N: the plug-in loaded with dlopen, as zul loads it, its
//    "RdOne" called in a tight loop: the plug-in's own cost, without zul.
// All talk to the same libmodbus server on 127.0.0.1 in this process, which
// counts the registers it serves; each rate is that count over a fixed window.
// ZulFastPass also reports zul's own CPU time per device read
// (`zul_cpu_us/read`: its plug-in call, file work and scheduling).
#include "modbus_benchutil.h"
#include "proc_benchutil.h"
#include "zulclient.h"

#include <zul/plcdrv.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 2s;

// A libmodbus server on 127.0.0.1 (any free port) with 10,000 holding
// registers, serving any number of clients from one thread.
class Server {
public:
    Server() {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        map_ = modbus_mapping_new(0, 0, 10000, 0);
        listen_ = modbus_tcp_listen(ctx_, 4);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        for (int fd : clients_) close(fd);
        close(listen_);
        modbus_set_socket(ctx_, -1);
        modbus_free(ctx_);
        modbus_mapping_free(map_);
    }
    int port() const { return port_; }
    uint64_t served() const { return served_; }
    // Every holding register read is counted up after it was served, so the
    // next read of it gets another value.
    void ChangeOnRead(bool on) { changing_ = on; }

private:
    void Run() {
        uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents) clients_.push_back(accept(listen_, nullptr, nullptr));
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                modbus_set_socket(ctx_, fds[i].fd);
                const int n = modbus_receive(ctx_, q);
                if (n < 0) {
                    close(fds[i].fd);
                    std::erase(clients_, fds[i].fd);
                    continue;
                }
                if (n > 0 && modbus_reply(ctx_, q, n, map_) > 0 && q[7] == 3) {
                    const uint32_t from = uint32_t(q[8] << 8 | q[9]), count = uint32_t(q[10] << 8 | q[11]);
                    served_ += count;
                    if (changing_)
                        for (uint32_t a = from; a < from + count && a < 10000; ++a) ++map_->tab_registers[a];
                }
            }
        }
    }
    modbus_t* ctx_;
    modbus_mapping_t* map_;
    int listen_ = -1, port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> changing_{false};
    std::atomic<uint64_t> served_{0};
    std::thread thread_;
};

Server& TheServer() {
    static Server s;
    return s;
}

std::map<int, double>& RawRates() {
    static std::map<int, double> rates;
    return rates;
}

void RawLoop(benchmark::State& state) {
    const int n = int(state.range(0));
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", TheServer().port());
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<uint16_t> regs(std::size_t(n), 0);
    uint64_t reads = 0;
    for (auto _ : state) {
        const auto until = Clock::now() + kWindow;
        while (Clock::now() < until) {
            if (modbus_read_registers(ctx, 0, n, regs.data()) == n) ++reads;
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    const double secs = std::chrono::duration<double>(kWindow).count() * double(state.iterations());
    const double rate = double(reads) * n / secs;
    RawRates()[n] = rate;
    state.counters["regs/s"] = rate;
    state.counters["us/read"] = 1e6 * secs / double(reads);
}

void PluginDirect(benchmark::State& state) {
    const int n = int(state.range(0));
    void* lib = dlopen((std::string(ZUL_LIB_DIR) + "/libzulmodbus.so").c_str(), RTLD_NOW);
    auto cmd = lib ? reinterpret_cast<PlcDrvCmdFn>(dlsym(lib, "PlcDrvCmd")) : nullptr;
    if (!cmd) {
        state.SkipWithError("no plug-in");
        return;
    }
    ComInfo ci{};
    ci.linkType = 2;
    const uint8_t ip[4] = {127, 0, 0, 1};
    std::memcpy(&ci.baudRate, ip, 4);
    const auto port = uint16_t(TheServer().port());
    std::memcpy(ci.reserved2, &port, 2);
    ZulThiz thiz = nullptr;
    void* initArgs[] = {&ci, nullptr};
    cmd("Init", &thiz, initArgs);
    RegRequest r{};
    r.plcno = 1;
    r.regid = 4;
    r.widthCode = 0x22;
    r.width = uint16_t(n);
    std::vector<uint8_t> buf(2 * std::size_t(n));
    DrvRwArgs a{&r, int32_t(buf.size()), buf.data()};
    UserOper ops{};
    void* argv[] = {&a, &ci, &ops, nullptr};
    uint64_t reads = 0;
    for (auto _ : state) {
        const auto until = Clock::now() + kWindow;
        while (Clock::now() < until)
            if (cmd("RdOne", thiz, argv) == PLCDRV_OK) ++reads;
    }
    cmd("Destroy", &thiz, initArgs);
    const double secs = std::chrono::duration<double>(kWindow).count() * double(state.iterations());
    const double rate = double(reads) * n / secs;
    state.counters["regs/s"] = rate;
    state.counters["us/read"] = reads ? 1e6 * secs / double(reads) : 0;
    if (RawRates().count(n)) state.counters["ratio_to_raw"] = rate / RawRates()[n];
}

using benchutil::CpuSeconds;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr int kPairs = 5;
constexpr auto kPairWindow = 300ms;

// The raw loop as a process of its own, as zul is (the server's thread and
// an in-process master switch between threads of one process, zul and the
// server between processes): the reads it made in one window.
uint64_t RawProcessReads(int n) {
    int report[2];
    if (pipe(report) != 0) return 0;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", TheServer().port());
        modbus_set_slave(ctx, 1);
        uint64_t reads = 0;
        std::vector<uint16_t> regs(std::size_t(n), 0);
        if (modbus_connect(ctx) == 0)
            for (const auto until = Clock::now() + kPairWindow; Clock::now() < until;)
                if (modbus_read_registers(ctx, 0, n, regs.data()) == n) ++reads;
        const bool sent = write(report[1], &reads, sizeof reads) == ssize_t(sizeof reads);
        _exit(sent ? 0 : 1);
    }
    close(report[1]);
    uint64_t reads = 0;
    if (child < 0 || read(report[0], &reads, sizeof reads) != ssize_t(sizeof reads)) reads = 0;
    close(report[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return reads;
}

void ZulFastPass(benchmark::State& state) {
    const int n = int(state.range(0));
    const int modbusSize = std::min(n, 125);
    // Second argument 1: every read brings new values (each one written to
    // the data file); 0: the values stay (zul writes only the nodes' stamps).
    TheServer().ChangeOnRead(state.range(1) != 0);
    char tmpl[] = "/dev/shm/zulmbb.XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no folder on /dev/shm");
        return;
    }
    const fs::path root = tmpl;
    for (const char* d : {"drv/Ethernet", "v", "w", "root"}) fs::create_directories(root / d);
    fs::create_symlink(fs::path(ZUL_LIB_DIR) / "libzulmodbus.so", root / "drv/Ethernet/drv_1.so");
    std::ofstream(root / "p.toml") << "[[port]]\nlinkType = \"tcp\"\nportNo = 1\nplcAddress = \"127.0.0.1\"\n"
                                   << "maxWordPack = " << n << "\nmaxBitPack = 64\ncomIntervals = 0\n"
                                   << "[port.driver]\nname = \"modbus\"\ntcpPort = " << TheServer().port() << "\n"
                                   // Priority code 1 (always due): code 0, the default, makes a node due
                                   // only once the millisecond of its last refresh has passed, which caps
                                   // the fast pass at one read of it per millisecond whatever the device.
                                   << "[[register]]\nreqFlags = 0x10000\nportNo = 1\nplcno = 1\nregid = 4\n"
                                   << "widthCode = 0x22\naddr = 0\n"
                                   << "width = " << n << "\n";
    const pid_t zul = mbbench::StartZul(root);
    zulctl::Client client((root / "v/tcp_1/").string());
    RegRequest r{};
    r.reqFlags = 1u << ZUL_REQ_PRI_SHIFT;  // priority 1, as in the project
    r.portNo = 1;
    r.plcno = 1;
    r.regid = 4;
    r.widthCode = 0x22;
    r.width = uint16_t(n);
    std::string err;
    bool logged = false;
    for (auto until = Clock::now() + 10s; !logged && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        const uint32_t at = client.FindNodeOffset(r);
        logged = at && client.LogOn(r, 1, at, err);
    }
    if (!logged) state.SkipWithError("zul did not take the log-on");
    std::this_thread::sleep_for(300ms);  // the fast pass is under way

    modbus_t* raw = modbus_new_tcp("127.0.0.1", TheServer().port());
    modbus_set_slave(raw, 1);
    if (modbus_connect(raw) != 0) state.SkipWithError("no raw connection");
    std::vector<uint16_t> regs(std::size_t(modbusSize), 0);
    std::vector<double> ratios, procRatios, rates, rawRates, cpuPerRead, usPerRead;
    const double window = std::chrono::duration<double>(kPairWindow).count();
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            kill(zul, SIGSTOP);
            uint64_t rawReads = 0;
            for (const auto until = Clock::now() + kPairWindow; Clock::now() < until;)
                if (modbus_read_registers(raw, 0, modbusSize, regs.data()) == modbusSize) ++rawReads;
            const double procRate = double(RawProcessReads(modbusSize)) * modbusSize / window;
            kill(zul, SIGCONT);
            std::this_thread::sleep_for(10ms);  // zul takes up its read again
            const uint64_t served0 = TheServer().served();
            const double cpu0 = CpuSeconds(zul);
            std::this_thread::sleep_for(kPairWindow);
            const uint64_t served = TheServer().served() - served0;
            const double cpu = CpuSeconds(zul) - cpu0;
            const double reads = double(served) / n;
            const double rawRate = double(rawReads) * modbusSize / window;
            rates.push_back(double(served) / window);
            rawRates.push_back(rawRate);
            ratios.push_back(rawRate > 0 ? rates.back() / rawRate : 0);
            procRatios.push_back(procRate > 0 ? rates.back() / procRate : 0);
            usPerRead.push_back(reads > 0 ? 1e6 * window / reads : 0);
            cpuPerRead.push_back(reads > 0 ? 1e6 * cpu / reads : 0);
        }
    }
    modbus_close(raw);
    modbus_free(raw);
    kill(zul, SIGKILL);
    waitpid(zul, nullptr, 0);
    fs::remove_all(root);
    TheServer().ChangeOnRead(false);
    state.counters["regs/s"] = Median(rates);
    state.counters["raw_regs/s"] = Median(rawRates);
    state.counters["us/read"] = Median(usPerRead);
    state.counters["zul_cpu_us/read"] = Median(cpuPerRead);
    state.counters["ratio_to_raw"] = Median(ratios);
    state.counters["ratio_to_raw_proc"] = Median(procRatios);
}

BENCHMARK(RawLoop)->Arg(16)->Arg(125)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PluginDirect)->Arg(16)->Arg(125)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZulFastPass)
    ->ArgNames({"regs", "changing"})
    ->ArgsProduct({{16, 125, 1000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
