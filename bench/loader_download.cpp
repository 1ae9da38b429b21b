// A download to the zero-latency simulated panel: packets per second, the
// protocol tool's own CPU time per packet (the panel's share is measured and
// taken out), and the process's peak memory during the download.
#include "loader_benchutil.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commmanager.h"
#include "simpanel.h"
#include "zkcommtool.h"

using namespace qmtools;

namespace fs = std::filesystem;

namespace {

// Peak resident memory in KiB since the last reset.
long PeakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

void ResetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Counts the CPU time spent on the panel's side of the transport.
class MeteredTransport : public CForwardingTransport {
public:
    MeteredTransport(std::unique_ptr<CUsbTransport> inner, double& panelCpu)
        : CForwardingTransport(std::move(inner)), panelCpu_(panelCpu)
    {
    }
    bool Send(const std::uint8_t* d, int n, unsigned t) override
    {
        const double t0 = bench::ThreadCpuSeconds();
        const bool ok = CForwardingTransport::Send(d, n, t);
        panelCpu_ += bench::ThreadCpuSeconds() - t0;
        return ok;
    }
    UsbRecv Receive(std::uint8_t* b, int c, int& r, unsigned t) override
    {
        const double t0 = bench::ThreadCpuSeconds();
        const UsbRecv result = CForwardingTransport::Receive(b, c, r, t);
        panelCpu_ += bench::ThreadCpuSeconds() - t0;
        return result;
    }

private:
    double& panelCpu_;
};

fs::path MakeImage(std::size_t mib)
{
    return bench::MakeBenchImage("qmtools_bench_", mib, 88172645u);
}

void BM_DownloadToSimulatedPanel(benchmark::State& state)
{
    const auto mib = static_cast<std::size_t>(state.range(0));
    const fs::path image = MakeImage(mib);
    SimOptions options;
    options.realTime = false;
    options.keepContentUpTo = 0;  // the panel keeps size and digest only
    auto panel = std::make_shared<CSimulatedPanel>(options);
    double panelCpu = 0;
    const UsbTransportFactory transports = [&] { return std::make_unique<MeteredTransport>(panel->Connect(), panelCpu); };

    double toolCpu = 0;
    std::int64_t packets = 0;
    long peakKiB = 0;
    for (auto _ : state) {
        ResetPeakRss();
        CZKCommTool tool;
        tool.SetPause([](int) {});
        CCommConfig config;
        config.commType = 2;
        if (!tool.OpenLink(CCommManager::CreateComm(config, transports))) {
            state.SkipWithError("link did not open");
            break;
        }
        int lastTotal = 0;
        panelCpu = 0;
        const double t0 = bench::ThreadCpuSeconds();
        DownloadCallback callback;
        callback.progress = [&lastTotal](const std::wstring&, int, int total) {
            if (total > 1)
                lastTotal = total;
        };
        const bool ok = tool.DownloadFile(image.wstring(), L"rootfs", callback);
        toolCpu += bench::ThreadCpuSeconds() - t0 - panelCpu;
        tool.CloseLink();
        if (!ok || !panel->File("rootfs")->verified) {
            state.SkipWithError("download failed");
            break;
        }
        packets += lastTotal;
        peakKiB = std::max(peakKiB, PeakRssKiB());
    }
    fs::remove(image);
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["tool_cpu_us_per_packet"] = packets > 0 ? toolCpu * 1e6 / static_cast<double>(packets) : 0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(mib << 20));
}

}  // namespace

// 64 MiB is the goal's size; 8 MiB beside it shows whether memory grows with the file.
BENCHMARK(BM_DownloadToSimulatedPanel)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
