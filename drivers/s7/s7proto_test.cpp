// Frames as a CPU expects them, and the checks of replies against their
// requests. Byte strings are written out as a capture shows them.
#include "s7proto.h"

#include <gtest/gtest.h>

namespace {

using namespace zuls7;

// The iterator-range constructor narrows each int to uint8_t, so frames can be listed in decimal
// or hex without casts. Keep values within 0 to 255: a larger one wraps silently.
Bytes Hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

TEST(S7Frames, ConnectRequestCarriesBothTsaps) {
    // The TPKT length 22 counts the whole frame, while the COTP length 17 leaves out the TPKT
    // header and itself: 22 - 4 - 1. RemoteTsap(1, 0, 2) ends up as the last two bytes, 1 and 2.
    EXPECT_EQ(ConnectRequest(0x0100, RemoteTsap(1, 0, 2)),
              Hex({3, 0, 0, 22, 17, 0xE0, 0, 0, 0, 1, 0, 0xC0, 1, 0x0A, 0xC1, 2, 1, 0, 0xC2, 2, 1, 2}));
    EXPECT_EQ(RemoteTsap(1, 0, 1), 0x0101);  // PG, S7-1200/1500
    EXPECT_EQ(RemoteTsap(2, 0, 2), 0x0202);  // OP, S7-300 slot 2
    // 3 << 8 gives 0x300, rack 1 << 5 adds 0x20 and slot 3 adds 3, hence 0x0323.
    EXPECT_EQ(RemoteTsap(3, 1, 3), 0x0323);  // S7 basic, rack 1 slot 3
}

TEST(S7Frames, SetupAndReadRequests) {
    // The reference 7 sits in bytes 4 and 5, and the wished size 480 is the big-endian pair 1,
    // 0xE0 at the end.
    EXPECT_EQ(SetupRequest(7, 480), Hex({0x32, 1, 0, 0, 0, 7, 0, 8, 0, 0, 0xF0, 0, 0, 1, 0, 1, 1, 0xE0}));
    const Item items[] = {{Area::dataBlocks, 10, kTsByte, 4, 2}, {Area::merkers, 0, kTsBit, 8 * 3 + 5, 1},
                          {Area::counters, 0, kTsCounter, 7, 3}};
    const Bytes r = ReadRequest(0x1234, items);
    // The parameter length 38 is function and count (2) plus three item specs of 12 bytes. With
    // the 10-byte job header that makes the 48 bytes ReadRequestSize(3) has to predict.
    EXPECT_EQ(r, Hex({0x32, 1, 0, 0, 0x12, 0x34, 0, 38, 0, 0, 4, 3,                   //
                      0x12, 0x0A, 0x10, 0x02, 0, 2, 0, 10, 0x84, 0, 0, 32,             // DB10.DBW4: bit address 32
                      0x12, 0x0A, 0x10, 0x01, 0, 1, 0, 0, 0x83, 0, 0, 29,              // M3.5
                      0x12, 0x0A, 0x10, 0x1C, 0, 3, 0, 0, 0x1C, 0, 0, 7}));            // C7..C9 by number
    EXPECT_EQ(r.size(), ReadRequestSize(3));
}

TEST(S7Frames, WriteRequestPadsAllButTheLastItem) {
    const Item items[] = {{Area::dataBlocks, 1, kTsByte, 0, 3}, {Area::outputs, 0, kTsBit, 9, 1}};
    const Bytes a{1, 2, 3}, b{1};
    const std::span<const uint8_t> data[] = {a, b};
    const Bytes w = WriteRequest(5, items, data);
    // Parameters take 2 + 2 * 12 = 26 bytes. Data takes 13: a 4-byte item header, 3 bytes and a
    // pad byte, then another header and one byte with no pad. The data length in the header
    // includes the pad between the items.
    EXPECT_EQ(w, Hex({0x32, 1, 0, 0, 0, 5, 0, 26, 0, 13, 5, 2,                             //
                      0x12, 0x0A, 0x10, 0x02, 0, 3, 0, 1, 0x84, 0, 0, 0,                    //
                      0x12, 0x0A, 0x10, 0x01, 0, 1, 0, 0, 0x82, 0, 0, 9,                    //
                      0, 0x04, 0, 24, 1, 2, 3, 0,                                           // 24 bits, padded
                      0, 0x03, 0, 1, 1}));                                                  // one bit
    EXPECT_EQ(w.size(), WriteRequestSize(items));
}

TEST(S7Frames, TpktAndCotpFraming) {
    const Bytes pdu{0x32, 3};
    const Bytes f = DataFrame(pdu);
    // 9 is the 4-byte TPKT header, the 3-byte COTP data header and the 2 bytes of the PDU.
    EXPECT_EQ(f, Hex({3, 0, 0, 9, 2, 0xF0, 0x80, 0x32, 3}));
    EXPECT_EQ(Bytes(PduOf(f).begin(), PduOf(f).end()), pdu);
    EXPECT_EQ(TpktLength(Hex({3, 0, 0, 6})), 0u);  // shorter than a COTP header
    EXPECT_EQ(TpktLength(Hex({4, 0, 0, 9})), 0u);
    EXPECT_TRUE(PduOf(Hex({3, 0, 0, 9, 2, 0xF0, 0x00, 0x32, 3})).empty());  // not the last data unit
    EXPECT_TRUE(PduOf({}).empty());
    EXPECT_FALSE(IsConnectConfirm({}));
    EXPECT_TRUE(IsConnectConfirm(Hex({3, 0, 0, 11, 6, 0xD0, 0, 1, 0, 1, 0})));
    EXPECT_FALSE(IsConnectConfirm(Hex({3, 0, 0, 11, 6, 0x80, 0, 1, 0, 1, 0})));  // a disconnect request
}

TEST(S7Replies, SetupReplyMustAnswerOurReference) {
    const Bytes ok = Hex({0x32, 3, 0, 0, 0, 7, 0, 8, 0, 0, 0, 0, 0xF0, 0, 0, 1, 0, 1, 0, 240});
    EXPECT_EQ(ParseSetupReply(ok, 7), 240);
    EXPECT_EQ(ParseSetupReply(ok, 8), std::nullopt);
    Bytes refused = ok;
    // Byte 10 is the error class of the ack header, so a reply that is otherwise complete must
    // still give no size.
    refused[10] = 0x81;
    EXPECT_EQ(ParseSetupReply(refused, 7), std::nullopt);
    Bytes tiny = ok;
    // Bytes 18 and 19 hold the negotiated size; 20 lies below kMinUsablePdu (64).
    tiny[19] = 20;
    EXPECT_EQ(ParseSetupReply(tiny, 7), std::nullopt);
}

// A reply to reading DB1.DBB0 (3 bytes) and M0.0 (1 bit), and its faults.
struct ReadCase {
    const char* name;
    Bytes reply;
    ReplyFault fault;
};

// The first item has an odd length on purpose, so that replies carry a pad byte the parser must
// skip to find the second.
const Item kTwoItems[] = {{Area::dataBlocks, 1, kTsByte, 0, 3}, {Area::merkers, 0, kTsBit, 0, 1}};

TEST(S7Replies, ReadReplyCheckedAgainstItsRequest) {
    const Bytes good = Hex({0x32, 3, 0, 0, 0, 9, 0, 2, 0, 13, 0, 0, 4, 2,  //
                            0xFF, 4, 0, 24, 1, 2, 3, 0,                      // 3 bytes, padded
                            0xFF, 3, 0, 1, 1});                              // 1 bit
    Reply r;
    // ASSERT rather than EXPECT: after a fault r.data might hold no elements, and the lines below
    // index into it.
    ASSERT_EQ(ParseReadReply(good, 9, kTwoItems, r), ReplyFault::none);
    EXPECT_EQ(r.data[0], Hex({1, 2, 3}));
    EXPECT_EQ(r.data[1], Hex({1}));

    // Changes one byte of a fresh copy of the good reply, so each case shows a single fault.
    // Useful offsets are 5 (reference), 9 (data length), 12 (function), 13 (item count), 15
    // (transport size) and 17 (bit length of the first item).
    auto with = [&](std::size_t at, uint8_t v) { Bytes b = good; b[at] = v; return b; };
    const ReadCase cases[] = {
        {"other reference", with(5, 8), ReplyFault::wrongRef},
        {"job instead of ack", with(1, 1), ReplyFault::wrongType},
        {"write function", with(12, 5), ReplyFault::wrongType},
        {"one item counted", with(13, 1), ReplyFault::wrongCount},
        {"2 bytes sent for 3", Hex({0x32, 3, 0, 0, 0, 9, 0, 2, 0, 11, 0, 0, 4, 2, 0xFF, 4, 0, 16, 1, 2, 0xFF, 3, 0,
                                    1, 1}),
         ReplyFault::wrongSize},
        {"data length past the end", with(17, 200), ReplyFault::malformed},
        {"bit count not whole bytes", with(17, 23), ReplyFault::malformed},
        {"lengths do not add up", with(9, 14), ReplyFault::malformed},
        {"wrong protocol id", with(0, 0x72), ReplyFault::malformed},
        {"too short", Hex({0x32, 3, 0, 0}), ReplyFault::malformed},
        {"unknown transport size", with(15, 0x42), ReplyFault::malformed},
    };
    for (const ReadCase& c : cases) EXPECT_EQ(ParseReadReply(c.reply, 9, kTwoItems, r), c.fault) << c.name;
}

TEST(S7Replies, RefusedItemsAndHeaderErrorsAreAnswersNotFaults) {
    // snap7 and CPUs send a refused item as its code and three more bytes.
    const Bytes refused = Hex({0x32, 3, 0, 0, 0, 9, 0, 2, 0, 9, 0, 0, 4, 2,  //
                               0x0A, 0, 0, 0,                                 // object does not exist
                               0xFF, 3, 0, 1, 1});
    Reply r;
    ASSERT_EQ(ParseReadReply(refused, 9, kTwoItems, r), ReplyFault::none);
    EXPECT_EQ(r.codes, Hex({0x0A, 0xFF}));
    // The last item may consist of its return code alone: the data length 9 is 8 bytes for the
    // padded first item plus 1. As r is used again here, the parser must replace the earlier
    // codes, not append to them.
    const Bytes lastCut = Hex({0x32, 3, 0, 0, 0, 9, 0, 2, 0, 9, 0, 0, 4, 2, 0xFF, 4, 0, 24, 1, 2, 3, 0, 0x05});
    ASSERT_EQ(ParseReadReply(lastCut, 9, kTwoItems, r), ReplyFault::none);
    EXPECT_EQ(r.codes, Hex({0xFF, 0x05}));
    // With a header error the reply ends after the 12-byte ack header. It has no function or item
    // count, so checks on those must come after the error check.
    const Bytes header = Hex({0x32, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0x85, 0x00});
    ASSERT_EQ(ParseReadReply(header, 9, kTwoItems, r), ReplyFault::none);
    EXPECT_EQ(r.headerError, 0x8500);
}

TEST(S7Replies, WriteReplyHasOneCodePerItem) {
    Reply r;
    // The data part of a write reply is just the return codes, one byte per item without item
    // headers, hence a data length of 2 for two items.
    ASSERT_EQ(ParseWriteReply(Hex({0x32, 3, 0, 0, 0, 4, 0, 2, 0, 2, 0, 0, 5, 2, 0xFF, 0x05}), 4, 2, r),
              ReplyFault::none);
    EXPECT_EQ(r.codes, Hex({0xFF, 0x05}));
    EXPECT_EQ(ParseWriteReply(Hex({0x32, 3, 0, 0, 0, 4, 0, 2, 0, 1, 0, 0, 5, 1, 0xFF}), 4, 2, r),
              ReplyFault::wrongCount);
    EXPECT_EQ(ParseWriteReply(Hex({0x32, 3, 0, 0, 0, 4, 0, 2, 0, 2, 0, 0, 4, 2, 0xFF, 0xFF}), 4, 2, r),
              ReplyFault::wrongType);
}

}  // namespace
