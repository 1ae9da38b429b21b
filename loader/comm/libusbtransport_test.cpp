// The real libusb link, and the real qmtools-cli, against panels emulated at
// the kernel's USB interface (umockdev). Runs under umockdev-wrapper.
#include "libusbtransport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "commmanager.h"
#include "global.h"
#include "testing/usbemulator.h"
#include "zkcommtool.h"

using namespace qmtools;
namespace fs = std::filesystem;

namespace {

// A fault text that does not parse throws, so no test goes on without the faults it asked for.
CEmulatedUsbBus::PanelSetup PanelAt(const std::string& port, const std::string& faults = "", const std::string& serial = "")
{
    CEmulatedUsbBus::PanelSetup setup;
    setup.port = port;
    setup.serial = serial;
    std::string error;
    auto sim = ParseSimFaults(faults, error);
    if (!sim)
        throw std::invalid_argument(error);
    setup.sim = *sim;
    setup.sim.realTime = false;  // the emulator keeps the time of late replies itself
    return setup;
}

// A status of -1 means that the program could not be started or did not exit by itself, for
// instance because a signal ended it.
struct Result {
    int status = -1;
    std::string output;
};

// Runs qmtools-cli (a child: it inherits the testbed and the preload library).
// onLine sees each line as it comes.
Result RunCli(const std::string& arguments, const std::function<void(const std::string&)>& onLine = nullptr,
              const std::string& prefix = "")
{
    // Error output is merged in, so tests can search one string for both. The arguments pass
    // through the shell, so a value with a space needs its own quotes, as in --device 'a b'.
    const std::string command = prefix + "'" QMTOOLS_CLI "' " + arguments + " 2>&1";
    Result result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        result.output += line;
        // Called while the program is still running, which lets a test unplug a panel in the
        // middle of a download.
        if (onLine)
            onLine(line);
    }
    // Waits for the program to end; its wait status still has to be unpacked.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The i >> 9 term keeps the bytes from repeating every 256, so blocks that are swapped or sent
// twice show up. With seed 3, byte 0 is 21 and byte 512 is 22.
std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + seed * 7 + (i >> 9));
    return data;
}

// Gives each test an emulated bus and a temporary folder of its own for image files.
struct UsbBus : testing::Test {
    std::unique_ptr<CEmulatedUsbBus> bus;
    fs::path dir;

    void SetUp() override
    {
        std::string why;
        // A skip here leaves out the test body, but TearDown still runs, with dir empty.
        if (!CEmulatedUsbBus::Available(why))
            GTEST_SKIP() << why;
        bus = std::make_unique<CEmulatedUsbBus>();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/qmcomm_usb_test_XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }
    // Writes the data and returns the full path for the command line; the unnamed stream closes
    // the file before the path is used.
    std::string Image(const std::string& name, const std::vector<std::uint8_t>& data) const
    {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return (dir / name).string();
    }
};

TEST_F(UsbBus, IdentifiesAnEmulatedPanelThroughLibusb)
{
    auto panel = bus->Plug(PanelAt("1-3"));
    CZKCommTool tool;
    ASSERT_TRUE(tool.OpenLink(CCommManager::CreateComm(
        CCommConfig{}, [] { return std::make_unique<CLibusbTransport>(kDefaultPanelUsbId); })));
    slave_info slave{};
    ASSERT_TRUE(tool.GetSlaveInfo(slave));
    EXPECT_EQ(slave.hwId, panel->Identity().hwId);
    tool.CloseLink();
    const auto out = bus->OutTransfers("1-3");
    ASSERT_EQ(out.size(), 1u);
    // The last byte is the XOR of the seven before it: 0x01 ^ 0x5A ^ 0x61 ^ 0x72 ^ 0x76 ^ 0x69 ^
    // 0x6B is 0x3C.
    EXPECT_EQ(out[0], (std::vector<std::uint8_t>{1, 'Z', 'a', 'r', 'v', 'i', 'k', 0x3C}));
}

TEST_F(UsbBus, CliInfoDevicesAndDownloadMoveEveryByteThroughLibusb)
{
    auto panel = bus->Plug(PanelAt("1-4.2", "", "PANEL-0042"));
    const auto info = RunCli("info");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("device id   : SIM-PANEL-01"), std::string::npos) << info.output;

    const auto devices = RunCli("devices");
    EXPECT_EQ(devices.status, 0) << devices.output;
    EXPECT_NE(devices.output.find("04b4:1004 port 1-4.2 serial PANEL-0042: opens"), std::string::npos)
        << devices.output;

    // 2000 bytes at 505 to a packet make three full packets and one of 485.
    const auto content = Pattern(2000, 3);
    const auto download = RunCli("--device PANEL-0042 download --kernel " + Image("zImage", content));
    ASSERT_EQ(download.status, 0) << download.output;
    EXPECT_NE(download.output.find("Download zImage success! "), std::string::npos) << download.output;
    const auto stored = panel->File("kernel");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->verified);
    EXPECT_EQ(stored->content, content);

    // The head frame and the packets as they reached the bulk OUT endpoint.
    std::uint8_t md5[16];
    MD5Buffer(content.data(), content.size(), md5);
    std::vector<std::uint8_t> head(31);
    // The expected head comes from the tool's own builder, so the comparison below checks that it
    // crosses the cable unchanged, not that its layout is right.
    ASSERT_EQ(CZKCommTool::BuildFileHead(head.data(), 2000, 505, md5, "kernel"), 31);
    std::vector<std::vector<std::uint8_t>> heads, packets;
    // The first byte tells the kinds of request apart: 10 is the file head, 11 a data packet.
    // Other requests are passed over.
    for (const auto& t : bus->OutTransfers("1-4.2")) {
        if (t.at(0) == 10)
            heads.push_back(t);
        if (t.at(0) == 11)
            packets.push_back(t);
    }
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0], head);
    ASSERT_EQ(packets.size(), 4u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(505, content.size() - i * 505);
        // Three bytes go with the data: the 11, the packet number counted from 0, and the
        // checksum. The full packets are 508 bytes long, the last one 488.
        ASSERT_EQ(packets[i].size(), n + 3);
        EXPECT_EQ(packets[i][1], i);
        EXPECT_TRUE(std::equal(content.begin() + static_cast<long>(i * 505), content.begin() + static_cast<long>(i * 505 + n),
                               packets[i].begin() + 2));
        // The checksum covers the two leading bytes as well as the data, but not itself.
        EXPECT_EQ(packets[i].back(), CalcXor(packets[i].data(), static_cast<std::uint16_t>(n + 2)));
    }
}

// A lost acknowledgement costs the real 2 s read wait on the cable, then the
// retry goes through, as with the in-process panel.
TEST_F(UsbBus, ALostAcknowledgementTimesOutAndTheRetryGoesThrough)
{
    // The reply to the second packet is lost and the one to the final check comes late. 1500 bytes
    // make packets of 505, 505 and 490; counted from 0, the second is the cur_pack_num=1 in the
    // message below.
    auto panel = bus->Plug(PanelAt("1-1", "noreply:11#2,late:12"));
    const auto content = Pattern(1500, 5);
    const auto start = std::chrono::steady_clock::now();
    const auto r = RunCli("download --boot " + Image("u-boot.bin", content));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("no response! retry_count=1,cur_pack_num=1"), std::string::npos) << r.output;
    EXPECT_GE(seconds, 2.0 + 3.0) << "a 2 s wait for the lost reply, a 3 s late final check";
    EXPECT_TRUE(panel->File("boot")->verified);
    EXPECT_EQ(panel->RequestsSeen(11), 4);  // three packets, the second twice
}

TEST_F(UsbBus, AnUnpluggedPanelEndsItsDownloadWithTheLinkFailure)
{
    bus->Plug(PanelAt("1-2", "delay=2"));
    const auto file = Image("rootfs.img", Pattern(400000, 1));  // about 800 packets
    std::atomic<bool> unplugged{false};
    const auto r = RunCli("--json --device 1-2 download --rootfs " + file, [&](const std::string& line) {
        // Waits for a progress line past position 0, so that the transfer is under way when the
        // panel goes. The flag keeps later lines from unplugging it again.
        if (!unplugged && line.find("\"event\":\"progress\"") != std::string::npos &&
            line.find("\"position\":0,") == std::string::npos) {
            bus->Unplug("1-2");
            unplugged = true;
        }
    });
    // Without this, a run that never showed progress could fail further down for a misleading
    // reason.
    ASSERT_TRUE(unplugged) << r.output;
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("unplugged during the download"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"event\":\"image_failed\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"exit\":\"link\""), std::string::npos) << r.output;
}

TEST_F(UsbBus, TheProtocolToolSeesTheUnplugAsAFailedTransferAndNothingHangs)
{
    bus->Plug(PanelAt("1-2", "delay=2"));
    const auto file = Image("k", Pattern(200000, 2));
    CZKCommTool tool;
    // The tool's pauses do nothing here, so the time measured below is not spent in them.
    tool.SetPause([](int) {});
    ASSERT_TRUE(tool.OpenLink(CCommManager::CreateComm(
        CCommConfig{}, [] { return std::make_unique<CLibusbTransport>(kDefaultPanelUsbId, "1-2"); })));
    DownloadCallback callback;
    callback.progress = [&](const std::wstring&, int position, int) {
        // Early in the file: 200000 bytes make 397 packets of up to 505 bytes.
        if (position == 10)
            bus->Unplug("1-2");
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tool.DownloadFile(fs::path(file).wstring(), L"kernel", callback));
    // The bound is generous on purpose: it is there to catch retries that drag on, not to measure
    // speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    tool.CloseLink();
}

TEST_F(UsbBus, TwoPanelsAtOnceEachGetsItsImagesAndTheSummaryListsBoth)
{
    auto first = bus->Plug(PanelAt("1-1"));
    auto second = bus->Plug(PanelAt("1-4.3"));
    // The images differ in size and seed, so one stored under the other's name, or mixed between
    // panels, fails the comparison.
    const auto kernel = Pattern(30000, 7);
    const auto logo = Pattern(700, 8);
    const auto r = RunCli("download --all --kernel " + Image("zImage", kernel) + " --logo " + Image("logo.bmp", logo));
    EXPECT_EQ(r.status, 0) << r.output;
    for (const auto& panel : {first, second}) {
        ASSERT_TRUE(panel->File("kernel")) << r.output;
        EXPECT_EQ(panel->File("kernel")->content, kernel);
        EXPECT_EQ(panel->File("logo")->content, logo);
    }
    EXPECT_NE(r.output.find("== summary: 2 panels, all succeeded"), std::string::npos) << r.output;
    // With several panels, the port in brackets shows which one a line is about.
    EXPECT_NE(r.output.find("[1-4.3] Download zImage success! "), std::string::npos) << r.output;
}

TEST_F(UsbBus, SelectionRefusesToGuess)
{
    // Both panels carry the same serial, so the serial alone cannot pick one.
    bus->Plug(PanelAt("1-1", "", "SAME"));
    bus->Plug(PanelAt("1-2", "", "SAME"));
    const auto kernel = " download --kernel " + Image("k", Pattern(100, 1));
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    };
    // Status 7 stands for an ambiguous choice, 6 for a device that is not attached and 1 for
    // arguments that are refused. The last case shows that a port still singles out one of two
    // panels with equal serials.
    const Case cases[] = {
        {kernel, 7, "several panels are attached"},
        {"--device SAME" + kernel, 7, "matches several panels"},
        {"--device 1-9" + kernel, 6, "--device 1-9 matches no attached panel"},
        {"--device 1-1 --device 1-1" + kernel, 1, "a second time"},
        {"--device 'a b'" + kernel, 1, "neither a port path"},
        {"--device 1-2" + kernel, 0, "Download k success! "},
    };
    for (const auto& c : cases) {
        const auto r = RunCli(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

TEST_F(UsbBus, NoPanelAtAllAndAPanelThatVanishesWhileListed)
{
    const auto kernel = " download --kernel " + Image("k", Pattern(100, 1));
    // Asking for all panels when there are none is an error, not an empty success.
    const auto none = RunCli("--all" + kernel);
    EXPECT_EQ(none.status, 6) << none.output;
    EXPECT_NE(none.output.find("no panel is attached"), std::string::npos) << none.output;

    bus->Plug(PanelAt("1-1"));
    bus->Plug(PanelAt("1-2"));
    // Opening it then fails as "no device", and ListUsbDevices drops such an entry instead of
    // reporting a problem, so the command still succeeds.
    fs::remove(bus->Root() + bus->DevNode("1-2"));  // still in sysfs, its node gone
    const auto devices = RunCli("devices");
    EXPECT_EQ(devices.status, 0) << devices.output;
    // The space after the port keeps "1-1" from matching a longer number such as "1-10".
    EXPECT_NE(devices.output.find("port 1-1 "), std::string::npos) << devices.output;
    EXPECT_EQ(devices.output.find("port 1-2 "), std::string::npos) << devices.output;
}

TEST_F(UsbBus, WaitTakesAPanelPluggedInLaterAndGivesUpInTime)
{
    const auto kernel = " download --kernel " + Image("k", Pattern(1000, 1));
    // Nothing is plugged in yet, so the one-second wait runs out and gives the same status as a
    // panel that is not attached.
    const auto gaveUp = RunCli("--wait=1 --device 1-5" + kernel);
    EXPECT_EQ(gaveUp.status, 6) << gaveUp.output;

    std::shared_ptr<CSimulatedPanel> panel;
    // RunCli blocks until the program ends, so the panel has to be plugged in from a second
    // thread.
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        panel = bus->Plug(PanelAt("1-5"));
    });
    const auto r = RunCli("--wait=20 --device 1-5" + kernel);
    // The thread writes panel without a lock; only after the join may this thread read it.
    plug.join();
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->File("kernel")->verified);
}

TEST_F(UsbBus, PermissionDeniedOnTheNodeGivesTheUdevAdvice)
{
    bus->Plug(PanelAt("1-1"));
    const std::string node = bus->Root() + bus->DevNode("1-1");
    ASSERT_EQ(::chmod(node.c_str(), 0), 0);
    // root opens anything: the listing then runs as nobody, who may read the testbed but not the node.
    std::string prefix;
    if (::geteuid() == 0) {
        // Its udev monitor binds a socket in the testbed folder, and the
        // preload library connects to the node's socket before it opens the node.
        ASSERT_EQ(::chmod(bus->Root().c_str(), 01777), 0);
        // Connecting to a Unix socket needs write permission on it.
        ASSERT_EQ(::chmod((bus->Root() + "/ioctl" + bus->DevNode("1-1")).c_str(), 0777), 0);
        // Clearing the groups matters too: the child would otherwise keep root's supplementary
        // groups.
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    const auto r = RunCli("devices", nullptr, prefix);
    // The listing itself works, but a panel that does not open makes the command end with status
    // 2.
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("does not open: permission denied: install the udev rule"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("qmtools-cli udev-rule"), std::string::npos) << r.output;
}

}  // namespace
