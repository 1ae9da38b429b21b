/*
 * Checks the fault list parser, the simulated panel behind a CCommUsb link, and the link options
 * for USB id, code page and simulation. The panel tests create a CSimulatedPanel and give the
 * transport from Connect to the link, so frames written there reach the panel within the process.
 * Tests that need QMTOOLS_USB_ID set it through EnvVar for their own scope, which keeps it from
 * leaking into later tests.
 */
#include "simpanel.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commmanager.h"
#include "commusb.h"
#include "linkoptions.h"
#include "testing/hosttest.h"

using namespace qmtools;

namespace {

TEST(SimFaults, ParsesTheFaultList)
{
    std::string error;
    // Five of the six items are faults; delay=20 goes into packetDelayMs instead. skip has no
    // command and falls back to 10, while badseq#7 falls back to 11 with a count of 1.
    auto options = ParseSimFaults("noreply:11#3x2,nak:12,skip,late:1,delay=20,badseq#7", error);
    ASSERT_TRUE(options) << error;
    ASSERT_EQ(options->faults.size(), 5u);
    const auto& f = options->faults;
    EXPECT_EQ(f[0].kind, SimFaultKind::NoReply);
    EXPECT_EQ(f[0].command, 11);
    EXPECT_EQ(f[0].first, 3);
    EXPECT_EQ(f[0].count, 2);
    EXPECT_EQ(f[1].kind, SimFaultKind::Refuse);
    EXPECT_EQ(f[1].command, 12);
    EXPECT_EQ(f[2].kind, SimFaultKind::NoDataNeeded);
    EXPECT_EQ(f[2].command, 10);
    EXPECT_EQ(f[3].kind, SimFaultKind::Late);
    EXPECT_EQ(f[3].command, 1);
    EXPECT_EQ(f[4].kind, SimFaultKind::BadSequence);
    EXPECT_EQ(f[4].first, 7);
    EXPECT_EQ(f[4].count, 1);
    EXPECT_EQ(options->packetDelayMs, 20);
    EXPECT_TRUE(ParseSimFaults("", error));
}

TEST(SimFaults, RefusesWhatItDoesNotKnow)
{
    // Among the rules broken here: 13 is not an accepted command, 0 is below the minimum of 1, "x"
    // with nothing behind it is an empty count, 99999999 exceeds 60000 ms, and the last number has
    // more than nine digits.
    for (const char* text : {"lost", "noreply:13", "noreply:11#0", "noreply:11x0", "noreply:x", "delay=abc",
                             "delay=99999999", "noreply#", "nak:11#99999999999"}) {
        std::string error;
        EXPECT_FALSE(ParseSimFaults(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(SimPanel, AbsentPanelDoesNotOpen)
{
    std::string error;
    auto options = ParseSimFaults("absent", error);
    ASSERT_TRUE(options);
    CSimulatedPanel panel(*options);
    CCommUsb link(panel.Connect());
    EXPECT_FALSE(link.Open());
    EXPECT_TRUE(link.Close());
}

TEST(SimPanel, IgnoresFramesWithABadChecksumAndForeignMakers)
{
    SimOptions options;
    // Lets the reads that get no answer time out without sleeping.
    options.realTime = false;
    CSimulatedPanel panel(options);
    CCommUsb link(panel.Connect());
    ASSERT_TRUE(link.Open());
    std::uint8_t buffer[600];
    int length = 0;
    // The right checksum would be 0x3C, so the panel drops this frame.
    const std::uint8_t badSum[] = {1, 'Z', 'a', 'r', 'v', 'i', 'k', 0};
    link.Write(badSum, 8, 1);
    EXPECT_FALSE(link.Read(buffer, length, 1));
    std::uint8_t other[] = {1, 'O', 't', 'h', 'e', 'r', '!', 0};
    // This checksum is correct, so the silence that follows comes from the comparison of the six
    // letters in Serve.
    other[7] = 1 ^ 'O' ^ 't' ^ 'h' ^ 'e' ^ 'r' ^ '!';
    link.Write(other, 8, 1);
    EXPECT_FALSE(link.Read(buffer, length, 1));
    // Data before any head is refused.
    const std::uint8_t data[] = {11, 0, 11};
    // 11 XOR 0 is 11, so the frame is valid and gets an answer. The status is byte 2, after the
    // code and the sequence number.
    link.Write(data, 3, 1);
    ASSERT_TRUE(link.Read(buffer, length, 1));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(buffer[2], 21);
    link.Close();
}

// The destructor also runs when an ASSERT leaves the test early. It removes the variable and does
// not restore an earlier value. Only the pointer to the name is kept, so the name must outlive the
// object, as a string literal does.
struct EnvVar {
    const char* name;
    EnvVar(const char* n, const char* value) : name(n) { testing_host::SetEnv(n, value); }
    ~EnvVar() { testing_host::UnsetEnv(name); }
};

TEST(LinkOptions, TakesItsOptionsAndLeavesTheRest)
{
    std::vector<std::string> args = {"prog", "download", "--usb-id", "1a2B:00fF", "--kernel", "k.img",
                                     "--simulate=noreply:11#2", "--code-page=GBK", "--trace"};
    LinkOptions options;
    std::string error;
    ASSERT_TRUE(TakeLinkOptions(args, options, error)) << error;
    // Options are taken out in both spellings, with a separate value and with "=", and the other
    // arguments keep their order.
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "download", "--kernel", "k.img", "--trace"}));
    EXPECT_EQ(options.usbId, (UsbId{0x1a2b, 0x00ff}));
    EXPECT_TRUE(options.simulate);
    ASSERT_EQ(options.sim.faults.size(), 1u);
    EXPECT_EQ(options.sim.faults[0].first, 2);
    EXPECT_EQ(options.codePage, "GBK");
}

TEST(LinkOptions, EnvironmentGivesTheIdAndTheCommandLineWins)
{
    EnvVar env("QMTOOLS_USB_ID", "0547:1002");
    LinkOptions options;
    std::string error;
    std::vector<std::string> args = {"prog"};
    ASSERT_TRUE(TakeLinkOptions(args, options, error));
    EXPECT_EQ(options.usbId, (UsbId{0x0547, 0x1002}));
    // options still holds the id from the environment here, so this also checks that the command
    // line replaces it.
    args = {"prog", "--usb-id=0001:0002"};
    ASSERT_TRUE(TakeLinkOptions(args, options, error));
    EXPECT_EQ(options.usbId, (UsbId{1, 2}));
}

TEST(LinkOptions, BadValuesAreRefusedWithAMessage)
{
    const std::vector<std::vector<std::string>> cases = {
        {"p", "--usb-id"}, {"p", "--usb-id", "12345:1"}, {"p", "--usb-id=xyz0:0000"}, {"p", "--usb-id=0000-0000"},
        {"p", "--simulate=bogus"}, {"p", "--code-page=NO-SUCH-CODE-PAGE"},
    };
    // Copied by value because TakeLinkOptions modifies the list and cases is const.
    for (auto args : cases) {
        LinkOptions options;
        std::string error;
        EXPECT_FALSE(TakeLinkOptions(args, options, error)) << args.back();
        EXPECT_FALSE(error.empty());
    }
    // Set only after the loop, so that the cases above fail through their own arguments. The
    // message must name the variable, since the command line here holds nothing wrong.
    EnvVar env("QMTOOLS_USB_ID", "nonsense");
    std::vector<std::string> args = {"p"};
    LinkOptions options;
    std::string error;
    EXPECT_FALSE(TakeLinkOptions(args, options, error));
    EXPECT_NE(error.find("QMTOOLS_USB_ID"), std::string::npos);
}

TEST(LinkOptions, ApplyingSimulationRoutesEveryNewLinkToOneTracedPanel)
{
    LinkOptions options;
    options.simulate = true;
    options.sim.realTime = false;
    std::vector<std::string> trace;
    options.trace = [&trace](const std::string& line) { trace.push_back(line); };
    const LinkSetup setup = ApplyLinkOptions(options);
    const auto& panel = setup.panel;
    ASSERT_NE(panel, nullptr);
    for (int i = 0; i < 2; ++i) {
        CZKCommTool tool;
        CCommConfig config;
        config.commType = 2;
        ASSERT_TRUE(tool.OpenLink(CCommManager::CreateComm(config, setup.transports)));
        slave_info info{};
        EXPECT_TRUE(tool.GetSlaveInfo(info));
        EXPECT_EQ(info.hwId, panel->Identity().hwId);
        tool.CloseLink();
    }
    // Both links were counted by the same panel. One request and one reply per link make the four
    // trace lines checked next.
    EXPECT_EQ(panel->RequestsSeen(1), 2);
    ASSERT_EQ(trace.size(), 4u);
    // Code 1, the six letters and their XOR, 3C. The reply has 29 bytes: code, 27 bytes of
    // identity and checksum.
    EXPECT_EQ(trace[0], "> 8 bytes: 01 5A 61 72 76 69 6B 3C");
    EXPECT_TRUE(trace[1].starts_with("< 29 bytes: 01 "));
}

TEST(LinkOptions, UsbIdRoundTrip)
{
    UsbId id;
    ASSERT_TRUE(ParseUsbId(FormatUsbId(kDefaultPanelUsbId), id));
    EXPECT_EQ(id, kDefaultPanelUsbId);
}

}  // namespace
