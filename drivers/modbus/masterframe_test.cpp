/*
 * Checks request building, reply matching and frame scanning on fixed byte strings, without a
 * link. kRead and kAnswer are the shared matching pair: the TCP table frames variations of the
 * answer and scans them as replies to transaction 0x1234 and unit 2, and the RTU test puts the
 * same pair behind a CRC. The expected kinds separate a frame that can be stepped over (stray)
 * from a stream whose next frame start is unknown (lost).
 */
#include "masterframe.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace zulmodbus;

using Bytes = std::vector<uint8_t>;

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Read of 2 holding registers at 20, transaction 0x1234, unit 2.
const Bytes kRead = ReadPdu(Area::holdingRegisters, 20, 2);
// Function 3, byte count 4, then the values 20 and 21, equal to the addresses read. These six
// bytes make a TCP frame of 13 and an RTU frame of 9.
const Bytes kAnswer{3, 4, 0, 20, 0, 21};

struct TcpCase {
    const char* what;
    Bytes in;
    ReplyScan::Kind kind;
    std::size_t used;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.what; }

// GoogleTest accepts only letters, digits and underscores in a test name and wants names unique,
// so two labels must differ in more than punctuation. The cast is needed because isalnum is
// undefined for negative char values.
std::string CaseName(const ::testing::TestParamInfo<TcpCase>& i) {
    std::string n = i.param.what;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

class TcpReply : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpReply, EveryFieldIsCheckedAgainstTheRequest) {
    const TcpCase& c = GetParam();
    const ReplyScan s = ScanTcpReply(c.in, 0x1234, 2, kRead);
    EXPECT_EQ(s.kind, c.kind) << c.what;
    // For `more` and `lost` there is nothing to drop, so the table's 0 is a filler and is not
    // compared.
    if (c.kind != ReplyScan::more && c.kind != ReplyScan::lost) {
        EXPECT_EQ(s.used, c.used) << c.what;
    }
}

Bytes Frame(uint16_t tid, uint8_t unit, const Bytes& pdu) { return TcpFrame(tid, unit, pdu); }
// Overwrites only the MBAP length; the bytes behind it stay, so the field and the real size
// disagree.
Bytes WithLength(Bytes f, uint16_t length) {
    f[4] = uint8_t(length >> 8);
    f[5] = uint8_t(length);
    return f;
}

// A `used` of 13 is the 7-byte header plus six PDU bytes, 9 the header plus an exception's two.
// Two cases look alike but differ: "byte count not asked for" announces length 5 where 7 is due
// and is lost, while "byte count that lies" keeps length 7, so the frame end is known and it is
// only a stray. "length past the frame" must be lost, not `more`, or the scan would wait for bytes
// that never come.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpReply,
    ::testing::Values(
        TcpCase{"own answer", Frame(0x1234, 2, kAnswer), ReplyScan::answer, 13},
        TcpCase{"answer and an unasked frame behind it", Cat(Frame(0x1234, 2, kAnswer), Frame(0x1235, 1, kAnswer)),
                ReplyScan::answer, 13},
        TcpCase{"exception", Frame(0x1234, 2, {0x83, 2}), ReplyScan::exception, 9},
        TcpCase{"half a frame", [] { Bytes f = Frame(0x1234, 2, kAnswer); f.resize(9); return f; }(),
                ReplyScan::more, 0},
        TcpCase{"other transaction", Frame(0x1233, 2, kAnswer), ReplyScan::stray, 13},
        TcpCase{"other unit", Frame(0x1234, 7, kAnswer), ReplyScan::stray, 13},
        TcpCase{"other function", Frame(0x1234, 2, {4, 4, 0, 20, 0, 21}), ReplyScan::stray, 13},
        TcpCase{"exception to another function", Frame(0x1234, 2, {0x84, 2}), ReplyScan::stray, 9},
        TcpCase{"byte count not asked for", Frame(0x1234, 2, {3, 2, 0, 20}), ReplyScan::lost, 0},
        TcpCase{"byte count that lies", Frame(0x1234, 2, {3, 6, 0, 20, 0, 21}), ReplyScan::stray, 13},
        TcpCase{"length 0", WithLength(Frame(0x1234, 2, kAnswer), 0), ReplyScan::lost, 0},
        TcpCase{"length 1", WithLength(Frame(0x1234, 2, kAnswer), 1), ReplyScan::lost, 0},
        TcpCase{"length 65535", WithLength(Frame(0x1234, 2, kAnswer), 65535), ReplyScan::lost, 0},
        TcpCase{"length past the frame", WithLength(Frame(0x1234, 2, kAnswer), 17), ReplyScan::lost, 0},
        TcpCase{"protocol id 1", [] { Bytes f = Frame(0x1234, 2, kAnswer); f[3] = 1; return f; }(),
                ReplyScan::lost, 0},
        TcpCase{"protocol id 0x0100", [] { Bytes f = Frame(0x1234, 2, kAnswer); f[2] = 1; return f; }(),
                ReplyScan::lost, 0}),
    CaseName);

TEST(WriteReply, TheEchoMustBeTheRequests) {
    const uint16_t words[] = {7, 8};
    // The request goes on with a byte count and the data, but its reply holds just the first five
    // bytes: function, address 100, count 2.
    const Bytes multi = WriteRegistersPdu(100, words, false);
    EXPECT_EQ(MatchPdu(multi, Bytes{16, 0, 100, 0, 2}), PduMatch::answer);
    EXPECT_EQ(MatchPdu(multi, Bytes{16, 0, 101, 0, 2}), PduMatch::wrong);
    EXPECT_EQ(MatchPdu(multi, Bytes{16, 0, 100, 0, 3}), PduMatch::wrong);
    const Bytes single = WriteRegistersPdu(100, std::span(words, 1), true);
    EXPECT_EQ(MatchPdu(single, single), PduMatch::answer);
    EXPECT_EQ(MatchPdu(single, Bytes{6, 0, 100, 0, 8}), PduMatch::wrong);
    const uint8_t bits[] = {1, 0, 1};
    EXPECT_EQ(WriteBitsPdu(5, bits, false), (Bytes{15, 0, 5, 0, 3, 1, 5}));
    EXPECT_EQ(WriteBitsPdu(5, std::span(bits, 1), true), (Bytes{5, 0, 5, 0xFF, 0}));
    // Nine coils need two data bytes, so a reply with one is wrong even though its own byte count
    // is consistent.
    EXPECT_EQ(MatchPdu(ReadPdu(Area::coils, 0, 9), Bytes{1, 2, 0xFF, 1}), PduMatch::answer);
    EXPECT_EQ(MatchPdu(ReadPdu(Area::coils, 0, 9), Bytes{1, 1, 0xFF}), PduMatch::wrong);
}

TEST(RtuReply, OnlyTheAskedUnitsFrameWithAGoodCrcIsTaken) {
    const Bytes own = RtuFrame(2, kAnswer);
    EXPECT_EQ(ScanRtuReply(own, 2, kRead).kind, ReplyScan::answer);
    // Without the last CRC byte the frame has 8 of the 9 bytes that the request calls for.
    EXPECT_EQ(ScanRtuReply(Bytes(own.begin(), own.end() - 1), 2, kRead).kind, ReplyScan::more);
    Bytes badCrc = own;
    badCrc.back() ^= 1;
    EXPECT_EQ(ScanRtuReply(badCrc, 2, kRead).kind, ReplyScan::stray);
    const Bytes other = RtuFrame(3, kAnswer);
    EXPECT_EQ(ScanRtuReply(other, 2, kRead).kind, ReplyScan::stray);
    // Another unit's frame, then ours: dropped a byte at a time until ours starts.
    const Bytes both = Cat(other, own);
    // The loop ends at the latest when the input runs out, since an empty span gives `more`.
    // Ending at other.size() shows that no byte of unit 3's frame was taken for the start of ours.
    std::size_t at = 0;
    ReplyScan s;
    while ((s = ScanRtuReply(std::span(both).subspan(at), 2, kRead)).kind == ReplyScan::stray) at += s.used;
    EXPECT_EQ(s.kind, ReplyScan::answer);
    EXPECT_EQ(at, other.size());
    EXPECT_EQ(ScanRtuReply(RtuFrame(2, Bytes{0x83, 4}), 2, kRead).kind, ReplyScan::exception);
}

TEST(ReadReply, ValuesComeOutInHostOrder) {
    uint16_t w[2] = {};
    CopyRegisters(kAnswer, w, 2);
    EXPECT_EQ(w[0], 20);
    EXPECT_EQ(w[1], 21);
    uint8_t b[10] = {};
    // 0x05 sets bits 0 and 2; 0x02 in the second byte sets bit 8 + 1 = 9.
    CopyBits(Bytes{1, 2, 0x05, 0x02}, b, 10);
    EXPECT_EQ(Bytes(b, b + 10), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
