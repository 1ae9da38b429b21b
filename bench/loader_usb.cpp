// A download through the real libusb path to a panel emulated at the kernel's
// USB interface (umockdev), beside the same download to the in-process
// simulated panel: packets per second and the downloading thread's CPU time
// per packet. The emulated panel's work runs on umockdev's thread and is not
// counted; the preload library's socket round trip for every usbdevfs request
// is, as it stands in for the kernel's ioctl.
//
// Runs itself under umockdev-wrapper when started without it.
#include "loader_benchutil.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commmanager.h"
#include "libusbtransport.h"
#include "testing/usbemulator.h"
#include "zkcommtool.h"

using namespace qmtools;
namespace fs = std::filesystem;

namespace {

fs::path MakeImage(std::size_t mib)
{
    return bench::MakeBenchImage("qmtools_usb_bench_", mib, 2463534242u);
}

// One download per iteration over links from transports; the panel must confirm it.
void Download(benchmark::State& state, const UsbTransportFactory& transports,
              const std::shared_ptr<CSimulatedPanel>& panel, const fs::path& image)
{
    double cpu = 0;
    std::int64_t packets = 0;
    for (auto _ : state) {
        CZKCommTool tool;
        tool.SetPause([](int) {});
        if (!tool.OpenLink(CCommManager::CreateComm(CCommConfig{}, transports))) {
            state.SkipWithError("link did not open");
            return;
        }
        int lastTotal = 0;
        DownloadCallback callback;
        callback.progress = [&lastTotal](const std::wstring&, int, int total) {
            if (total > 1)
                lastTotal = total;
        };
        const double t0 = bench::ThreadCpuSeconds();
        const bool ok = tool.DownloadFile(image.wstring(), L"rootfs", callback);
        cpu += bench::ThreadCpuSeconds() - t0;
        tool.CloseLink();
        if (!ok || !panel->File("rootfs")->verified) {
            state.SkipWithError("download failed");
            return;
        }
        packets += lastTotal;
    }
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["tool_cpu_us_per_packet"] = packets > 0 ? cpu * 1e6 / static_cast<double>(packets) : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(image)));
}

SimOptions QuietPanel()
{
    SimOptions options;
    options.realTime = false;
    options.keepContentUpTo = 0;  // size and digest only, so memory stays flat
    return options;
}

void BM_DownloadThroughLibusb(benchmark::State& state)
{
    const fs::path image = MakeImage(static_cast<std::size_t>(state.range(0)));
    CEmulatedUsbBus bus;
    CEmulatedUsbBus::PanelSetup setup;
    setup.sim = QuietPanel();
    auto panel = bus.Plug(setup);
    Download(state, [] { return std::make_unique<CLibusbTransport>(kDefaultPanelUsbId); }, panel, image);
    fs::remove(image);
}

void BM_DownloadInProcess(benchmark::State& state)
{
    const fs::path image = MakeImage(static_cast<std::size_t>(state.range(0)));
    auto panel = std::make_shared<CSimulatedPanel>(QuietPanel());
    // The panel's work happens on this thread here; it is small beside the tool's
    // (see loader_bench for the figure with it taken out).
    Download(state, [panel] { return panel->Connect(); }, panel, image);
    fs::remove(image);
}

}  // namespace

BENCHMARK(BM_DownloadInProcess)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DownloadThroughLibusb)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
    std::string why;
    if (!CEmulatedUsbBus::Available(why)) {
        // The preload library must be there from the start: start again under the wrapper.
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("umockdev-wrapper", args.data());
        std::fprintf(stderr, "loader_usb_bench: %s, and umockdev-wrapper cannot be run: %s\n", why.c_str(),
                     std::strerror(errno));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
