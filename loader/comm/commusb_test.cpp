/*
 * Runs the USB link against a scripted transport that plays back prepared replies and logs waits,
 * pipe openings and drops. The tests cover the checksum, the time-outs, the dropping of late
 * replies and the order of opening and closing. The last ones check which links the factory makes
 * and the default link kind.
 */
#include "commusb.h"

#include <gtest/gtest.h>

#include "commmanager.h"
#include "testing/scriptedtransport.h"

using namespace qmtools;

namespace {

// The log is shared with the transport, while transport is a plain pointer into an object the link
// owns, so it may be used only while the link from Make lives.
struct UsbLink : testing::Test {
    std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
    ScriptedTransport* transport = nullptr;

    std::unique_ptr<CCommUsb> Make(std::deque<ScriptedTransport::Reply> replies = {})
    {
        auto t = std::make_unique<ScriptedTransport>(log, std::move(replies));
        // The pointer has to be taken before the move, which leaves t empty.
        transport = t.get();
        return std::make_unique<CCommUsb>(std::move(t));
    }
};

TEST_F(UsbLink, ReadAcceptsAWholeFrameOnlyWithItsChecksum)
{
    // 10 ^ 6 = 12, so the first frame passes and the second, ending in 13, fails.
    auto link = Make({std::vector<std::uint8_t>{10, 6, 12}, std::vector<std::uint8_t>{10, 6, 13},
                      std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0}});
    ASSERT_TRUE(link->Open());
    std::uint8_t buffer[50200];
    int length = -1;
    EXPECT_TRUE(link->Read(buffer, length, 1));
    EXPECT_EQ(length, 3);
    // Reset to a value no read produces, to show that a refused frame leaves length untouched.
    length = -1;
    EXPECT_FALSE(link->Read(buffer, length, 1)) << "bad checksum";
    EXPECT_EQ(length, -1);
    EXPECT_FALSE(link->Read(buffer, length, 1)) << "empty transfer";
    // The XOR over the zero bytes before the checksum is 0, which equals the single byte received.
    EXPECT_TRUE(link->Read(buffer, length, 1)) << "a lone zero byte is its own checksum";
    EXPECT_EQ(length, 1);
    link->Close();
}

TEST_F(UsbLink, AReplyLongerThanOneTransferIsCheckedOnItsFirst512Bytes)
{
    // Read asks for 512 bytes, so byte 511 is taken as the checksum and the remaining 88 bytes of
    // each reply play no part in it.
    std::vector<std::uint8_t> longReply(600, 0x11);
    longReply[511] = 0;  // XOR of 511 bytes of 0x11 is 0x11; make byte 511 wrong
    std::vector<std::uint8_t> goodPrefix(600, 0x22);
    goodPrefix[511] = 0x22;  // 511 x 0x22 = 0x22
    auto link = Make({longReply, goodPrefix});
    ASSERT_TRUE(link->Open());
    std::uint8_t buffer[50200];
    int length = 0;
    EXPECT_FALSE(link->Read(buffer, length, 1));
    EXPECT_TRUE(link->Read(buffer, length, 1));
    EXPECT_EQ(length, 512);
}

TEST_F(UsbLink, WaitsAreTwoSecondsPerReadUnitAndTwoSecondsPerWrite)
{
    // A nullopt entry scripts a reply that doesn't come, so each read fails after its wait has
    // been logged.
    auto link = Make({std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(link->Open());
    std::uint8_t buffer[50200];
    int length = 0;
    EXPECT_FALSE(link->Read(buffer, length, 1));
    EXPECT_FALSE(link->Read(buffer, length, 100));
    EXPECT_FALSE(link->Read(buffer, length, 0x7FFFFFFF));
    // 1 and 100 units give 2000 and 200000 ms; 0x7FFFFFFF units would be far more than 32 bits
    // hold, so the wait is capped at the largest unsigned value.
    EXPECT_EQ(log->readWaits, (std::vector<unsigned>{2000, 200000, 0xFFFFFFFFu}));
    const std::uint8_t frame[] = {1, 2, 3};
    EXPECT_TRUE(link->Write(frame, 3, 1));
    // The 77 must leave no trace in sendWaits, since Write ignores its time-out argument.
    EXPECT_TRUE(link->Write(frame, 3, 77));
    EXPECT_EQ(log->sendWaits, (std::vector<unsigned>{2000, 2000}));
}

TEST_F(UsbLink, AWriteThePanelDoesNotTakeStillSucceedsAndTheReadTimesOut)
{
    auto link = Make();
    ASSERT_TRUE(link->Open());
    transport->sendTaken = false;
    const std::uint8_t frame[] = {1, 2, 3};
    // Write doesn't pass on the result of Send; a caller learns of the failure only from the read
    // that follows.
    EXPECT_TRUE(link->Write(frame, 3, 1));
    std::uint8_t buffer[600];
    int length = 0;
    EXPECT_FALSE(link->Read(buffer, length, 1));
}

TEST_F(UsbLink, StaleRepliesAreDroppedOnlyAfterAnAbandonedRead)
{
    auto link = Make({std::vector<std::uint8_t>{10, 6, 12}, std::nullopt});
    ASSERT_TRUE(link->Open());
    const std::uint8_t frame[] = {1, 1};
    std::uint8_t buffer[600];
    int length = 0;
    link->Write(frame, 2, 1);
    EXPECT_TRUE(link->Read(buffer, length, 1));
    // The read before this write got its reply, so nothing can be late and nothing is dropped.
    link->Write(frame, 2, 1);
    EXPECT_EQ(log->drops, 0);
    EXPECT_FALSE(link->Read(buffer, length, 1));
    // The failed read has marked the link, and this write clears the mark by dropping stale
    // replies before it sends.
    link->Write(frame, 2, 1);
    EXPECT_EQ(log->drops, 1);
}

TEST_F(UsbLink, OpensTheWritePipeFirstAndCloseIsSafeAfterAPartialOpen)
{
    auto link = Make();
    transport->failIn = true;
    EXPECT_FALSE(link->Open());
    // Both attempts are logged, including the one for the read pipe that fails.
    EXPECT_EQ(log->opened, (std::vector<UsbPipe>{UsbPipe::Out, UsbPipe::In}));
    EXPECT_TRUE(transport->IsPipeOpen(UsbPipe::Out)) << "the write pipe stays open until Close";
    EXPECT_TRUE(link->Close());
    EXPECT_FALSE(transport->IsPipeOpen(UsbPipe::Out));
    EXPECT_TRUE(link->Close()) << "a second Close is harmless";
}

TEST_F(UsbLink, NoPanelMeansNoOpenAndNothingLeftOpen)
{
    auto link = Make();
    transport->failOut = true;
    EXPECT_FALSE(link->Open());
    // When the write pipe fails, Open returns at once and never tries the read pipe.
    EXPECT_EQ(log->opened, (std::vector<UsbPipe>{UsbPipe::Out}));
    EXPECT_FALSE(transport->IsPipeOpen(UsbPipe::Out));
    EXPECT_FALSE(transport->IsPipeOpen(UsbPipe::In));
    EXPECT_TRUE(link->Close());
    // Nothing may be written or read on a link that did not open.
    const std::uint8_t frame[] = {1};
    EXPECT_FALSE(link->Write(frame, 1, 1));
}

TEST(CommManager, KindTwoMakesAUsbLinkOfLargestFrame508AndOtherKindsNothing)
{
    // Each call makes a fresh transport with a log of its own.
    const UsbTransportFactory transports = [] { return std::make_unique<ScriptedTransport>(std::make_shared<ScriptLog>()); };
    CCommConfig config;
    for (int kind : {-1, 0, 1, 3, 100}) {
        config.commType = kind;
        EXPECT_EQ(CCommManager::CreateComm(config, transports), nullptr) << kind;
    }
    config.commType = 2;
    auto link = CCommManager::CreateComm(config, transports);
    ASSERT_NE(link, nullptr);
    EXPECT_NE(dynamic_cast<CCommUsb*>(link.get()), nullptr);
    EXPECT_EQ(link->GetMaxPacketSize(), 508);
    // A null factory is an empty std::function, which CreateComm tests before calling it.
    EXPECT_EQ(CCommManager::CreateComm(config, nullptr), nullptr) << "no transport, no link";
}

TEST(CommConfig, ANewRecordNamesTheUsbLink)
{
    EXPECT_EQ(CCommConfig{}.commType, CCommConfig::kUsb);
}

}  // namespace
