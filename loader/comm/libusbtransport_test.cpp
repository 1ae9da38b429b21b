// The real libusb link against panels emulated at the kernel's USB interface.
#include "libusbtransport.h"

#include <gtest/gtest.h>

#include "commmanager.h"
#include "global.h"
#include "testing/usbemulator.h"
#include "zkcommtool.h"

using namespace qmtools;

namespace {

CEmulatedUsbBus::PanelSpec Spec(const std::string& port, const std::string& faults = "")
{
    CEmulatedUsbBus::PanelSpec spec;
    spec.port = port;
    std::string error;
    auto sim = ParseSimFaults(faults, error);
    if (!sim)
        throw std::invalid_argument(error);
    spec.sim = *sim;
    spec.sim.realTime = false;  // the emulator keeps the time of late replies itself
    return spec;
}

struct UsbBus : testing::Test {
    std::unique_ptr<CEmulatedUsbBus> bus;
    void SetUp() override
    {
        std::string why;
        if (!CEmulatedUsbBus::Available(why))
            GTEST_SKIP() << why;
        bus = std::make_unique<CEmulatedUsbBus>();
    }
};

TEST_F(UsbBus, IdentifiesAnEmulatedPanelThroughLibusb)
{
    auto panel = bus->Plug(Spec("1-3"));
    CZKCommTool tool;
    ASSERT_TRUE(tool.OpenLink(CCommManager::CreateComm(
        CCommConfig{}, [] { return std::make_unique<CLibusbTransport>(kDefaultPanelUsbId); })));
    slave_info slave{};
    ASSERT_TRUE(tool.GetSlaveInfo(slave));
    EXPECT_EQ(slave.hwId, panel->Identity().hwId);
    tool.CloseLink();
    const auto out = bus->OutTransfers("1-3");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (std::vector<std::uint8_t>{1, 'Z', 'a', 'r', 'v', 'i', 'k', 0x3C}));
}

}  // namespace
