/*
 * Checks the conversion between register bytes and JSON in both directions with tables of cases.
 * Decoding goes straight from bytes to the published text, while the encoding tests pass each
 * payload through ParseSetPayload and hand its numbers to EncodeTag, so they cover the two steps
 * as a chain. Refusals are tested separately for each step, and both must leave a reason in the
 * error string. Expected bytes are written lowest byte first. The tests share only the two small
 * builders and keep no state between cases.
 */
#include "values.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zulmqtt {
namespace {

// The register text must parse, as the result is dereferenced unchecked. With the default scale
// and offset, (value - offset) / scale leaves a value as it is.
TagConfig Tag(const char* reg, TagFormat f, double scale = 1, double offset = 0) {
    TagConfig t;
    t.name = "t";
    std::string err;
    t.reg = *zulctl::ParseRegister(reg, err);
    t.format = f;
    t.scale = scale;
    t.offset = offset;
    return t;
}

// Copies the float as the host stores it, so the result matches the register's byte order on a
// little-endian machine: 1.5f gives 00 00 C0 3F.
std::vector<uint8_t> FloatBytes(float f) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}

TEST(TagValues, DecodeByFormat) {
    // The scaled case reads E8 03 as 1000 and publishes 1000 * 0.1 - 5 = 95. Two words decoded as
    // floating make a single float, hence a bare number and no array. A bit register holds one bit
    // per byte, whereas the byte 0x05 opens into eight bits, lowest first. The all-ones qword must
    // keep its integer text, because a double would round it up to 18446744073709551616.
    struct Case { TagConfig tag; std::vector<uint8_t> bytes; const char* json; };
    const Case cases[] = {
        {Tag("1:2:word:0", TagFormat::signedInt), {0xFE, 0xFF}, "-2"},
        {Tag("1:2:word:0", TagFormat::unsignedInt), {0xFE, 0xFF}, "65534"},
        {Tag("1:2:word:0:2", TagFormat::signedInt), {1, 0, 2, 0}, "[1,2]"},
        {Tag("1:2:word:0", TagFormat::hex), {0x2A, 0}, "\"0x002a\""},
        {Tag("1:2:word:0", TagFormat::unsignedInt, 0.1, -5), {0xE8, 0x03}, "95"},
        {Tag("1:2:word:0:2", TagFormat::floating), FloatBytes(1.5f), "1.5"},
        {Tag("1:2:dword:0", TagFormat::floating, 2), FloatBytes(1.5f), "3"},
        {Tag("1:2:dword:0", TagFormat::floating), FloatBytes(std::numeric_limits<float>::quiet_NaN()), "null"},
        {Tag("1:1:bit:0:3", TagFormat::bits), {1, 0, 1}, "[1,0,1]"},
        {Tag("1:2:byte:0", TagFormat::bits), {0x05}, "[1,0,1,0,0,0,0,0]"},
        {Tag("1:2:qword:0", TagFormat::unsignedInt), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
    };
    for (const auto& k : cases) EXPECT_EQ(DecodeTag(k.tag, k.bytes).json, k.json) << k.json;
}

TEST(SetPayloads, ParseNumbersArraysAndHex) {
    struct Case { const char* payload; std::vector<double> values; };
    const Case cases[] = {
        {"12", {12}}, {" -3.5e2 ", {-350}}, {"[1, 2,3]", {1, 2, 3}}, {"\"0x1f\"", {31}},
        {"true", {1}}, {"[false,true]", {0, 1}}, {"0", {0}}, {"[ \"0xFFFF\" ]", {65535}},
        // The value of a published payload, sent back as it is.
        {"{\"value\": 5}", {5}}, {"{\"value\":[1,2]}", {1, 2}}, {"{\"value\":\"0x10\",\"status\":1}", {16}},
    };
    // Only the doubles are compared here; the literals, which carry integers exactly, show up in
    // the bytes that the encoding tests check.
    for (const auto& k : cases) {
        std::string err;
        auto v = ParseSetPayload(k.payload, err);
        ASSERT_TRUE(v) << k.payload << ": " << err;
        ASSERT_EQ(v->size(), k.values.size()) << k.payload;
        for (size_t i = 0; i < v->size(); ++i) EXPECT_DOUBLE_EQ((*v)[i].value, k.values[i]) << k.payload;
    }
    // Some of these are valid JSON and are refused by shape: the "value" wrapper is taken off only
    // once, an array element cannot itself be an array, and a string needs "0x" with 1 to 16
    // digits (the long one has 17).
    for (const char* bad : {"", "[]", "abc", "01", "1.", ".5", "1e", "+1", "[1,]", "[1 2]", "[1", "1 2", "\"12\"", "\"0x\"",
                            "{\"value\":{\"value\":1}}", "{\"other\":1}", "{}", "[[1]]", "1e999", "NaN", "\"0x12345678901234567\"", "null"}) {
        // Fresh for each payload, so text found in it afterwards comes from this refusal and not
        // an earlier one.
        std::string err;
        EXPECT_FALSE(ParseSetPayload(bad, err)) << bad;
        EXPECT_FALSE(err.empty());
    }
}

TEST(SetPayloads, EncodeScalesBackAndRefusesWhatDoesNotFit) {
    // Scaling is undone before encoding: 95 becomes (95 + 5) / 0.1 = 1000, stored as E8 03. "12.0"
    // contains a point, so it takes the path through a double and passes because it is whole. The
    // eight bits are packed lowest first: 1 + 4 + 128 = 0x85.
    struct Case { TagConfig tag; const char* payload; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {Tag("1:2:word:0", TagFormat::signedInt), "-2", {0xFE, 0xFF}},
        {Tag("1:2:word:0:2", TagFormat::unsignedInt), "[1, 513]", {1, 0, 1, 2}},
        {Tag("1:2:word:0", TagFormat::unsignedInt, 0.1, -5), "95", {0xE8, 0x03}},
        {Tag("1:2:word:0", TagFormat::signedInt), "12.0", {12, 0}},
        {Tag("1:2:word:0", TagFormat::hex), "\"0xbeef\"", {0xEF, 0xBE}},
        {Tag("1:2:dword:0", TagFormat::floating, 2), "3", FloatBytes(1.5f)},
        {Tag("1:2:word:0:2", TagFormat::floating), "1.5", FloatBytes(1.5f)},
        {Tag("1:1:bit:0:3", TagFormat::bits), "[1,false,1]", {1, 0, 1}},
        {Tag("1:2:byte:0", TagFormat::bits), "[1,0,1,0,0,0,0,1]", {0x85}},
        {Tag("1:2:qword:0", TagFormat::unsignedInt), "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& k : cases) {
        std::string err;
        auto v = ParseSetPayload(k.payload, err);
        ASSERT_TRUE(v) << k.payload;
        auto b = EncodeTag(k.tag, *v, err);
        ASSERT_TRUE(b) << k.payload << ": " << err;
        EXPECT_EQ(*b, k.bytes) << k.payload;
    }
    // Each payload here parses, and the tag is what rules it out. 40000 is past the signed word
    // limit of 32767, 6553.6 / 0.1 = 65536 is one more than a word holds, and 1e300 exceeds
    // FLT_MAX. The rest fail on sign, fraction, number of values, a bit other than 0 or 1, or hex
    // wider than the register.
    struct Bad { TagConfig tag; const char* payload; };
    const Bad bad[] = {
        {Tag("1:2:word:0", TagFormat::signedInt), "40000"},
        {Tag("1:2:word:0", TagFormat::unsignedInt), "-1"},
        {Tag("1:2:word:0", TagFormat::unsignedInt), "1.5"},
        {Tag("1:2:word:0", TagFormat::unsignedInt, 0.1), "6553.6"},
        {Tag("1:2:word:0:2", TagFormat::unsignedInt), "1"},
        {Tag("1:2:word:0", TagFormat::unsignedInt), "[1,2]"},
        {Tag("1:2:dword:0", TagFormat::floating), "1e300"},
        {Tag("1:1:bit:0:2", TagFormat::bits), "[1,2]"},
        {Tag("1:2:word:0", TagFormat::hex), "\"0x10000\""},
    };
    for (const auto& k : bad) {
        std::string err;
        auto v = ParseSetPayload(k.payload, err);
        // Parsing has to succeed first, otherwise the refusal below would not be EncodeTag's. A
        // successful parse leaves err empty, so the text checked last was set while encoding.
        ASSERT_TRUE(v) << k.payload;
        EXPECT_FALSE(EncodeTag(k.tag, *v, err)) << k.payload;
        EXPECT_FALSE(err.empty()) << k.payload;
    }
}

// Integers reach the register bytes exactly at every width, and "0x.."
// is the register's raw bits whatever the tag's format or scale.
TEST(SetPayloads, IntegersAreExactAndHexIsTheRawBits) {
    // The values are picked to break a detour through double or a misread digit. 9007199254740993
    // is 2^53 + 1, which a double rounds to ...992, and the E in 0x1E00000000000001 must not count
    // as an exponent. 0x00E1 on the 0.1 tag stays 0xE1 (225) instead of being scaled to 2250.
    struct Case { const char* reg; TagFormat format; double scale; const char* payload; uint64_t raw; };
    const Case cases[] = {
        {"1:2:qword:0", TagFormat::hex, 1, "\"0x1E00000000000001\"", 0x1E00000000000001},
        {"1:2:qword:0", TagFormat::unsignedInt, 1, "\"0x100000000000000E\"", 0x100000000000000E},
        {"1:2:qword:0", TagFormat::signedInt, 1, "\"0xFFFFFFFFFFFFFFFE\"", 0xFFFFFFFFFFFFFFFE},
        {"1:2:qword:0", TagFormat::unsignedInt, 1, "18446744073709551614", 0xFFFFFFFFFFFFFFFE},
        {"1:2:qword:0", TagFormat::signedInt, 1, "-9223372036854775807", 0x8000000000000001},
        {"1:2:qword:0", TagFormat::signedInt, 1, "9007199254740993", 9007199254740993},
        {"1:2:dword:0", TagFormat::signedInt, 1, "\"0xFFFFFFFE\"", 0xFFFFFFFE},
        {"1:2:dword:0", TagFormat::unsignedInt, 1, "4294967295", 0xFFFFFFFF},
        {"1:2:word:0", TagFormat::signedInt, 1, "\"0xFFFE\"", 0xFFFE},
        {"1:2:word:0", TagFormat::signedInt, 1, "\"0xFFFF\"", 0xFFFF},
        {"1:2:word:0", TagFormat::unsignedInt, 0.1, "\"0x00E1\"", 0xE1},
    };
    for (const auto& k : cases) {
        std::string err;
        auto v = ParseSetPayload(k.payload, err);
        ASSERT_TRUE(v) << k.payload;
        auto b = EncodeTag(Tag(k.reg, k.format, k.scale), *v, err);
        ASSERT_TRUE(b) << k.reg << " " << k.payload << ": " << err;
        // Starts at zero because registers narrower than 8 bytes overwrite only part of it; on a
        // little-endian host those are the low bytes, so a word compares equal to its 16-bit
        // value.
        uint64_t raw = 0;
        std::memcpy(&raw, b->data(), b->size());
        EXPECT_EQ(raw, k.raw) << k.reg << " " << k.payload;
    }
    // Hex skips the signed range check, which is why 0xFFFF passes above, but the register's width
    // still limits it: 0x10000 needs 17 bits.
    for (const char* tooWide : {"\"0x10000\"", "\"0x1FFFF\""}) {
        std::string err;
        auto v = ParseSetPayload(tooWide, err);
        ASSERT_TRUE(v);
        EXPECT_FALSE(EncodeTag(Tag("1:2:word:0", TagFormat::signedInt), *v, err)) << tooWide;
    }
}

TEST(Json, StringsAreEscapedAndAlwaysValid) {
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonString(std::string("\x01\n", 2)), "\"\\u0001\\n\"");
    EXPECT_EQ(JsonString("gr\xC3\xBC\xC3\x9F"), "\"gr\xC3\xBC\xC3\x9F\"");   // UTF-8 stays
    // 0xFF can never occur in UTF-8 and 0xC3 lacks its second byte, so each is replaced on its own
    // by EF BF BD.
    EXPECT_EQ(JsonString("\xFF\xC3"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");   // stray bytes become U+FFFD
}

}  // namespace
}  // namespace zulmqtt
