/*
 * Drives FifoReceiver with hand-built byte sequences, without a FIFO, and checks what reaches the
 * handler and how many bytes stay buffered. Message and Reload build well-formed input, WithLength
 * damages it and Cat joins pieces into one read, while Recorder keeps what was delivered. The
 * tests cover split and joined messages, garbage, messages cut short, overflow and the longest
 * length, and one checks the encoder's own limit. Where the drained argument is left out it is
 * false, so an incomplete message may wait.
 */
#include "fifo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zul {
namespace {

// Copies the spans it is given, because they point into the receiver's buffer, which later reads
// overwrite.
struct Recorder : FifoHandler {
    struct Seen { FifoRequest header; std::vector<uint8_t> data; };
    std::vector<Seen> requests;
    std::vector<std::vector<uint8_t>> reloads;
    void OnRequest(const FifoRequest& h, std::span<const uint8_t> d) override {
        requests.push_back({h, {d.begin(), d.end()}});
    }
    void OnReload(std::span<const uint8_t, sizeof(ComInfo)> image) override {
        reloads.emplace_back(image.begin(), image.end());
    }
};

// Builds a request of width 2, whose write data should be 4 bytes. Other data sizes still encode,
// but give a header that does not agree with itself; in step such a message is served all the
// same.
std::vector<uint8_t> Message(uint8_t cmd, uint16_t fileno, std::vector<uint8_t> data = {}) {
    FifoRequest h{};
    h.request.plcno = 1;
    h.request.widthCode = 0x22;
    h.request.width = 2;
    h.request.addr = 100;
    h.cmd = cmd;
    h.FILENO = fileno;
    std::vector<uint8_t> out(kFifoHeaderBytes + data.size());
    EXPECT_EQ(EncodeFifoRequest(h, data, out), out.size());
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Changes only the length field in bytes 1 and 2; the number of bytes sent stays as it was, so the
// two can contradict each other. Needs at least 3 bytes.
std::vector<uint8_t> WithLength(std::vector<uint8_t> m, uint16_t length) {
    std::memcpy(m.data() + 1, &length, 2);
    return m;
}

// Puts the address 16 bytes into the settings image and leaves the rest zero, so that a test can
// tell that the image was cut out at the right offset.
std::vector<uint8_t> Reload(uint32_t ip) {
    std::vector<uint8_t> m(kReloadBytes, 0);
    m[0] = kReloadMarker;
    std::memcpy(m.data() + kReloadImageOffset + 16, &ip, 4);
    return m;
}

TEST(FifoReceiver, MessageSplitOverTwoReadsIsHandledAfterTheSecond) {
    FifoReceiver rx(FifoReceiver::Kind::gui);
    Recorder rec;
    auto m = Message(kCmdRead, 7);
    // The 35-byte message is split 20 + 15, so even its header is incomplete after the first read.
    rx.Receive({m.data(), 20}, rec);
    EXPECT_TRUE(rec.requests.empty());
    EXPECT_EQ(rx.Fill(), 20u);
    rx.Receive({m.data() + 20, 15}, rec);
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(+rec.requests[0].header.cmd, kCmdRead);
    EXPECT_EQ(+rec.requests[0].header.FILENO, 7);
    EXPECT_EQ(+rec.requests[0].header.request.addr, 100u);
    EXPECT_EQ(rx.Fill(), 0u);
}

TEST(FifoReceiver, TwoMessagesInOneReadAreHandledInOrder) {
    FifoReceiver rx(FifoReceiver::Kind::lnk);
    Recorder rec;
    rx.Receive(Cat({Message(kCmdWrite, 1, {1, 2, 3, 4}), Message(kCmdRead, 2)}), rec);
    ASSERT_EQ(rec.requests.size(), 2u);
    EXPECT_EQ(+rec.requests[0].header.FILENO, 1);
    EXPECT_EQ(rec.requests[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(+rec.requests[1].header.FILENO, 2);
    EXPECT_TRUE(rec.requests[1].data.empty());
    EXPECT_EQ(rx.Fill(), 0u);
}

TEST(FifoReceiver, IncompleteSecondMessageWaitsForItsBytes) {
    FifoReceiver rx(FifoReceiver::Kind::gui);
    Recorder rec;
    auto both = Cat({Message(kCmdRead, 1), Message(kCmdWrite, 2, {9, 9})});
    // The first 50 bytes hold the whole 35-byte read and 15 bytes of the 37-byte write.
    rx.Receive({both.data(), 50}, rec);
    EXPECT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rx.Fill(), 15u);
    rx.Receive({both.data() + 50, both.size() - 50}, rec);
    ASSERT_EQ(rec.requests.size(), 2u);
    EXPECT_EQ(rec.requests[1].data, (std::vector<uint8_t>{9, 9}));
}

TEST(FifoReceiver, DamagedInputIsSkippedAndLaterRequestsAreServed) {
    struct Case { const char* what; FifoReceiver::Kind kind; std::vector<uint8_t> garbage; };
    const Case cases[] = {
        {"length 0", FifoReceiver::Kind::gui, WithLength(Message(kCmdRead, 9), 0)},
        {"length below the header", FifoReceiver::Kind::gui, WithLength(Message(kCmdRead, 9), 34)},
        {"unknown first byte", FifoReceiver::Kind::gui, {0x00, 0x41, 0x42}},
        {"text", FifoReceiver::Kind::lnk, {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"0xFD on the lnk FIFO is no reload", FifoReceiver::Kind::lnk, Reload(0x0A000001)},
    };
    for (const auto& c : cases) {
        FifoReceiver rx(c.kind);
        Recorder rec;
        // The garbage comes in a read of its own. Skipping it empties the buffer, which puts the
        // receiver back in step before the good request arrives.
        rx.Receive(c.garbage, rec);
        rx.Receive(Message(kCmdRead, 3), rec);
        ASSERT_EQ(rec.requests.size(), 1u) << c.what;
        EXPECT_EQ(+rec.requests[0].header.FILENO, 3) << c.what;
        EXPECT_TRUE(rec.reloads.empty()) << c.what;
        EXPECT_EQ(rx.Fill(), 0u) << c.what;
    }
}

TEST(FifoReceiver, GarbageBetweenMessagesInOneReadIsSkipped) {
    FifoReceiver rx(FifoReceiver::Kind::gui);
    Recorder rec;
    // The 0x01 puts the receiver out of step, then the 0xFE declares a length of 2, below 35, and
    // is skipped too. The next marker is the second request, whose header agrees.
    rx.Receive(Cat({Message(kCmdRead, 1), {0x01, 0xFE, 0x02, 0x00}, Message(kCmdRead, 2)}), rec);
    ASSERT_EQ(rec.requests.size(), 2u);
    EXPECT_EQ(+rec.requests[1].header.FILENO, 2);
}

TEST(FifoReceiver, AfterGarbageOnlyARequestWithAKnownCommandStartsAMessage) {
    std::vector<uint8_t> fakeHeader(40, 0x00);   // marker, length 64, command 0x99
    fakeHeader[0] = 0x01;
    fakeHeader[1] = kRequestMarker;
    fakeHeader[2] = 64;
    // The header begins at index 1, after the stray byte. With 74 bytes following from there, the
    // declared 64 are all in, so only the unknown command keeps it from being taken as a message.
    fakeHeader[1 + offsetof(FifoRequest, cmd)] = 0x99;
    const std::vector<uint8_t> strayReload{0x00, kReloadMarker, 0x01, 0x02};
    for (const auto& garbage : {fakeHeader, strayReload}) {
        FifoReceiver rx(FifoReceiver::Kind::gui);
        Recorder rec;
        rx.Receive(Cat({garbage, Message(kCmdRead, 8)}), rec);
        EXPECT_TRUE(rec.reloads.empty());
        ASSERT_EQ(rec.requests.size(), 1u);
        EXPECT_EQ(+rec.requests[0].header.FILENO, 8);
        EXPECT_EQ(rx.Fill(), 0u);
        rx.Receive(Reload(1), rec);   // back in step: a reload is a reload again
        EXPECT_EQ(rec.reloads.size(), 1u);
    }
}

TEST(FifoReceiver, AnIncompleteMessageThatIsGivenUpNoLongerBlocks) {
    FifoReceiver rx(FifoReceiver::Kind::gui);
    Recorder rec;
    // A header that agrees with itself, of a write longer than PIPE_BUF whose
    // writer stopped after 200 bytes: the next request is taken for its data
    // until the message is given up.
    FifoRequest big{};
    big.request.widthCode = 0x22;
    big.request.width = 3000;
    big.cmd = kCmdWrite;
    std::vector<uint8_t> m(kFifoHeaderBytes + 6000);
    ASSERT_EQ(EncodeFifoRequest(big, std::vector<uint8_t>(6000), m), m.size());
    rx.Receive({m.data(), 200}, rec);
    // Now 235 of the 6035 declared bytes are in. The header agrees, so the receiver does not
    // search the data for a request.
    rx.Receive(Message(kCmdRead, 1), rec);
    EXPECT_TRUE(rec.requests.empty());
    // The scan finds the next marker at byte 200, where the complete read request begins.
    rx.GiveUpIncomplete(rec);
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(+rec.requests[0].header.FILENO, 1);
    EXPECT_EQ(rx.Fill(), 0u);
}

TEST(FifoReceiver, ReloadOnTheGuiFifoWaitsForAllSixtyThreeBytes) {
    FifoReceiver rx(FifoReceiver::Kind::gui);
    Recorder rec;
    auto both = Cat({Reload(0x0A0000C8), Message(kCmdRead, 4)});
    // One byte short of the 63. Had this read been marked as drained, the reload would have been
    // given up at once, since 63 bytes fit in one write.
    rx.Receive({both.data(), 62}, rec);
    EXPECT_TRUE(rec.reloads.empty());
    rx.Receive({both.data() + 62, both.size() - 62}, rec);
    ASSERT_EQ(rec.reloads.size(), 1u);
    uint32_t ip;
    std::memcpy(&ip, rec.reloads[0].data() + 16, 4);
    EXPECT_EQ(ip, 0x0A0000C8u);
    ASSERT_EQ(rec.requests.size(), 1u);   // what followed the reload is still served
}

TEST(FifoReceiver, OverflowEmptiesTheBuffer) {
    FifoReceiver rx(FifoReceiver::Kind::gui);
    Recorder rec;
    auto m = Message(kCmdWrite, 1, std::vector<uint8_t>(60000));
    rx.Receive({m.data(), 40000}, rec);
    EXPECT_EQ(rx.Fill(), 40000u);
    std::vector<uint8_t> more(30000);
    // 40000 + 30000 exceeds the 66048-byte buffer, so this read is lost along with the waiting
    // part. The receiver is then in step, and the next request is served.
    rx.Receive(more, rec);
    EXPECT_EQ(rx.Fill(), 0u);
    EXPECT_TRUE(rec.requests.empty());
    rx.Receive(Message(kCmdRead, 2), rec);
    EXPECT_EQ(rec.requests.size(), 1u);
}

TEST(FifoReceiver, LongestMessageFits) {
    FifoReceiver rx(FifoReceiver::Kind::lnk);
    Recorder rec;
    // The length field is at its maximum, 0xFFFF. The 0xAB filling holds no marker byte, so the
    // search for requests inside the data finds nothing.
    auto m = Message(kCmdWrite, 1, std::vector<uint8_t>(0xFFFF - kFifoHeaderBytes, 0xAB));
    // 65535 bytes go in as three reads of 16384 and a last one of 16383.
    for (size_t at = 0; at < m.size(); at += kFifoReadBytes)
        rx.Receive({m.data() + at, std::min(kFifoReadBytes, m.size() - at)}, rec);
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].data.size(), 0xFFFF - kFifoHeaderBytes);
}

TEST(FifoReceiver, PartialHeaderNeverSwallowsTheNextClientsRequest) {
    const auto good = Message(kCmdRead, 42);
    const auto half = std::vector<uint8_t>(good.begin(), good.begin() + 10);   // FE 23 00 ...: a header cut short
    // Only 3 bytes, declaring a length of 65520 that would otherwise keep the receiver waiting
    // through many later requests.
    auto falseLength = WithLength(std::vector<uint8_t>(good.begin(), good.begin() + 3), 0xFFF0);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> reads;   // each read emptied the FIFO
        bool drained;
    };
    // In the last case the marker bytes themselves read as a length of 0xFEFE, 65278, and nothing
    // is drained. The first read therefore waits, and the second brings the agreeing request found
    // at byte 200.
    const Case cases[] = {
        {"half header, then the request in its own read", {half, good}, true},
        {"half header and the request in one read", {Cat({half, good})}, false},
        {"false 65 kB length, then the request", {falseLength, good}, true},
        {"false 65 kB length and the request in one read", {Cat({falseLength, good})}, false},
        {"200 marker bytes, then the request", {std::vector<uint8_t>(200, kRequestMarker), good}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FifoReceiver rx(FifoReceiver::Kind::gui);
        Recorder rec;
        for (const auto& r : c.reads) rx.Receive(r, rec, c.drained);
        ASSERT_EQ(rec.requests.size(), 1u);   // at once: no give-up timer needed
        EXPECT_EQ(+rec.requests[0].header.FILENO, 42);
        EXPECT_EQ(rx.Fill(), 0u);
    }
}

TEST(FifoReceiver, LongMessageArrivingInPiecesIsStillJoined) {
    // A write longer than PIPE_BUF may reach the reader in several reads.
    FifoRequest h{};
    h.request.widthCode = 0x22;
    h.request.width = 3000;
    h.cmd = kCmdWrite;
    h.FILENO = 5;
    std::vector<uint8_t> data(6000, 0xFE);   // values that look like markers
    std::vector<uint8_t> m(kFifoHeaderBytes + data.size());
    ASSERT_EQ(EncodeFifoRequest(h, data, m), m.size());
    FifoReceiver rx(FifoReceiver::Kind::lnk);
    Recorder rec;
    // Marked as drained, yet kept: the header agrees and its 6035 bytes exceed PIPE_BUF, so the
    // remaining 1939 may still come. The 0xFE data must not be searched for other requests either.
    rx.Receive({m.data(), 4096}, rec, true);
    EXPECT_TRUE(rec.requests.empty());
    rx.Receive({m.data() + 4096, m.size() - 4096}, rec, true);
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].data, data);
}

TEST(FifoRequestEncoding, RefusesMessagesLongerThanTheLengthField) {
    std::vector<uint8_t> out(70000);
    // 65535 data bytes and the 35-byte header make 65570, more than 16 bits can hold. The output
    // has room for 70000, so space is not the reason for the 0.
    EXPECT_EQ(EncodeFifoRequest(FifoRequest{}, std::vector<uint8_t>(0xFFFF), out), 0u);
}

}  // namespace
}  // namespace zul
