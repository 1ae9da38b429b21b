// RTU request framing on a slave: silence, known lengths, CRC.
#include "rtuframe.h"

#include <gtest/gtest.h>

namespace {

using namespace zulmodbus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> WithCrc(std::vector<uint8_t> f) {
    const uint16_t crc = Crc16(f);
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

TEST(RtuFrame, CrcOfAKnownFrame) {
    // 01 03 00 00 00 0A -> C5 CD
    const std::vector<uint8_t> f{1, 3, 0, 0, 0, 10};
    EXPECT_EQ(Crc16(f), 0xCDC5);
}

TEST(RtuFrame, KnownRequestsEndAtOnceOthersAtTheSilence) {
    const auto t = Clock::now();
    RtuFrameAssembler a(2ms);
    const auto read = WithCrc({1, 3, 0, 10, 0, 2});
    a.Push(std::span(read).first(5), t);
    EXPECT_FALSE(a.Take(t));
    a.Push(std::span(read).subspan(5), t + 100us);
    EXPECT_EQ(a.Take(t + 100us), read);  // 8 bytes, good CRC: no wait

    const auto write = WithCrc({1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2});
    a.Push(write, t + 1ms);
    EXPECT_EQ(a.Take(t + 1ms), write);

    const auto other = WithCrc({1, 43, 14, 1, 0});  // length not known from its header
    a.Push(other, t + 2ms);
    EXPECT_FALSE(a.Take(t + 3ms));
    EXPECT_EQ(a.Deadline(), t + 4ms);
    EXPECT_EQ(a.Take(t + 4ms), other);
}

TEST(RtuFrame, BadFramesAreDroppedAndTheNextOneStandsAlone) {
    const auto t = Clock::now();
    RtuFrameAssembler a(2ms);
    auto bad = WithCrc({1, 3, 0, 10, 0, 2});
    bad[3] ^= 1;
    a.Push(bad, t);
    EXPECT_FALSE(a.Take(t + 1ms));
    const auto good = WithCrc({2, 6, 0, 1, 0, 5});
    a.Push(good, t + 5ms);  // after a silence: the bad bytes are a frame of their own
    EXPECT_EQ(a.Take(t + 5ms), good);
    EXPECT_EQ(a.dropped(), 1u);

    // Another unit's reply, then our request without a gap long enough to
    // part them: nothing served, nothing stuck.
    a.Push(std::vector<uint8_t>(300, 0x55), t + 10ms);
    EXPECT_FALSE(a.Take(t + 20ms));
    EXPECT_FALSE(a.Deadline());
    a.Push(good, t + 30ms);
    EXPECT_EQ(a.Take(t + 30ms), good);
}

TEST(RtuFrame, RequestsReadTogetherAreTakenOneByOne) {
    // A slave that reads the line late finds another unit's request and ours
    // in one read.
    const auto t = Clock::now();
    RtuFrameAssembler a(2ms);
    const auto other = WithCrc({5, 3, 0, 100, 0, 2});
    const auto ours = WithCrc({1, 15, 0, 8, 0, 3, 1, 5});
    std::vector<uint8_t> both = other;
    both.insert(both.end(), ours.begin(), ours.end());
    a.Push(both, t);
    EXPECT_EQ(a.Take(t), other);
    EXPECT_EQ(a.Take(t), ours);
    EXPECT_FALSE(a.Take(t + 10ms));
    EXPECT_EQ(a.dropped(), 0u);
}

TEST(RtuFrame, GapFollowsTheBaudRate) {
    EXPECT_EQ(FrameGap(9600).count(), 4011);
    EXPECT_EQ(FrameGap(19200).count(), 2006);
    EXPECT_EQ(FrameGap(115200).count(), 1750);
}

}  // namespace
