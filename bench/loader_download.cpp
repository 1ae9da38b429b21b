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

// Records the tool's side of one download (what it sent, how much it asked
// for), so that the panel's share of the CPU time can be measured apart
// afterwards by replaying it. The timed download itself goes through the
// panel's own transport untouched: a clock read per packet costs a system
// call here and would be counted against the tool.
class RecordingTransport : public CForwardingTransport {
public:
    struct Call {
        std::size_t offset = 0;  // of a sent frame in Recording::bytes
        int length = 0;          // of a sent frame; 0: a Receive of `capacity` bytes
        int capacity = 0;
        unsigned timeoutMs = 0;
    };
    // Frames kept in one buffer: its memory goes back to the system when it
    // is dropped, so the timed downloads' peak memory does not include it.
    struct Recording {
        std::vector<Call> calls;
        std::vector<std::uint8_t> bytes;
    };
    RecordingTransport(std::unique_ptr<CUsbTransport> inner, Recording& recording)
        : CForwardingTransport(std::move(inner)), recording_(recording)
    {
    }
    bool Send(const std::uint8_t* d, int n, unsigned t) override
    {
        recording_.calls.push_back({recording_.bytes.size(), n, 0, t});
        recording_.bytes.insert(recording_.bytes.end(), d, d + n);
        return CForwardingTransport::Send(d, n, t);
    }
    UsbRecv Receive(std::uint8_t* b, int c, int& r, unsigned t) override
    {
        recording_.calls.push_back({0, 0, c, t});
        return CForwardingTransport::Receive(b, c, r, t);
    }

private:
    Recording& recording_;
};

// The panel's CPU time for the recorded calls, read once around the whole replay.
double PanelCpuSeconds(CSimulatedPanel& panel, const RecordingTransport::Recording& recording)
{
    auto link = panel.Connect();
    link->OpenPipe(UsbPipe::Out);
    link->OpenPipe(UsbPipe::In);
    std::vector<std::uint8_t> buffer;
    const double t0 = bench::ThreadCpuSeconds();
    for (const auto& call : recording.calls) {
        if (call.length > 0) {
            link->Send(recording.bytes.data() + call.offset, call.length, call.timeoutMs);
            continue;
        }
        buffer.resize(static_cast<std::size_t>(call.capacity));
        int received = 0;
        link->Receive(buffer.data(), call.capacity, received, call.timeoutMs);
    }
    return bench::ThreadCpuSeconds() - t0;
}

fs::path MakeImage(std::size_t mib)
{
    return bench::MakeBenchImage("qmtools_bench_", mib, 88172645u);
}

bool Download(CSimulatedPanel& panel, const UsbTransportFactory& transports, const fs::path& image, int& packets)
{
    CZKCommTool tool;
    tool.SetPause([](int) {});
    CCommConfig config;
    config.commType = 2;
    if (!tool.OpenLink(CCommManager::CreateComm(config, transports)))
        return false;
    DownloadCallback callback;
    callback.progress = [&packets](const std::wstring&, int, int total) {
        if (total > 1)
            packets = total;
    };
    const bool ok = tool.DownloadFile(image.wstring(), L"rootfs", callback);
    tool.CloseLink();
    return ok && panel.File("rootfs")->verified;
}

// Figures: packets_per_s and the benchmark's time are the timed downloads'
// own; tool_cpu_us_per_packet is the thread's CPU time over those downloads
// (two clock reads per download) less the panel's share, which is measured
// once, untimed, by replaying a recorded download into a fresh panel;
// peak_rss_MiB is the process's peak during a download.
void BM_DownloadToSimulatedPanel(benchmark::State& state)
{
    const auto mib = static_cast<std::size_t>(state.range(0));
    const fs::path image = MakeImage(mib);
    SimOptions options;
    options.realTime = false;
    options.keepContentUpTo = 0;  // the panel keeps size and digest only

    double panelCpuPerDownload = 0;
    {
        RecordingTransport::Recording recording;
        CSimulatedPanel recorded(options);
        int packets = 0;
        if (!Download(recorded, [&] { return std::make_unique<RecordingTransport>(recorded.Connect(), recording); }, image,
                      packets)) {
            state.SkipWithError("recorded download failed");
            fs::remove(image);
            return;
        }
        CSimulatedPanel replayed(options);
        panelCpuPerDownload = PanelCpuSeconds(replayed, recording);
    }

    auto panel = std::make_shared<CSimulatedPanel>(options);
    const UsbTransportFactory transports = [&] { return panel->Connect(); };
    double toolCpu = 0;
    std::int64_t packets = 0;
    long peakKiB = 0;
    for (auto _ : state) {
        ResetPeakRss();
        int downloadPackets = 0;
        const double t0 = bench::ThreadCpuSeconds();
        const bool ok = Download(*panel, transports, image, downloadPackets);
        toolCpu += bench::ThreadCpuSeconds() - t0 - panelCpuPerDownload;
        if (!ok) {
            state.SkipWithError("download failed");
            break;
        }
        packets += downloadPackets;
        peakKiB = std::max(peakKiB, PeakRssKiB());
    }
    fs::remove(image);
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["tool_cpu_us_per_packet"] = packets > 0 ? toolCpu * 1e6 / static_cast<double>(packets) : 0;
    state.counters["panel_cpu_us_per_packet"] =
        packets > 0 ? panelCpuPerDownload * 1e6 * static_cast<double>(state.iterations()) / static_cast<double>(packets)
                    : 0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(mib << 20));
}

}  // namespace

// 64 MiB is the goal's size; 8 MiB beside it shows whether memory grows with the file.
BENCHMARK(BM_DownloadToSimulatedPanel)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
