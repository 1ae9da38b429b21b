/*
 * Checks CalcXor and the MD5 code against known answers. CalcXor gets short byte arrays with the
 * expected XOR written out, while MD5 is held to the RFC 1321 strings, to streaming in uneven
 * pieces and, off Windows, to the host's md5sum. Hex turns digests into lowercase text, the form
 * of both the RFC's answers and md5sum's output, so comparisons and failure messages are readable.
 */
#include "global.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace qmtools;

namespace {

// The high nibble comes before the low one, so 0xD4 gives "d4", two characters for each byte.
std::string Hex(const std::uint8_t* d, std::size_t n)
{
    static const char* x = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += x[d[i] >> 4];
        s += x[d[i] & 15];
    }
    return s;
}

std::string Md5Hex(const std::string& text)
{
    std::uint8_t digest[16];
    MD5Buffer(text.data(), text.size(), digest);
    return Hex(digest, 16);
}

TEST(CalcXor, RepliesOfTheFrameTable)
{
    EXPECT_EQ(CalcXor(nullptr, 0), 0);
    const std::uint8_t head[] = {10, 6};
    EXPECT_EQ(CalcXor(head, 2), 12);  // 10, 6, 12 passes; 10, 6, 13 does not
    const std::uint8_t check[] = {12, 6};
    EXPECT_EQ(CalcXor(check, 2), 10);
    const std::uint8_t skip[] = {10, 16};
    EXPECT_EQ(CalcXor(skip, 2), 26);
    const std::uint8_t ack0[] = {11, 0, 6};
    // In binary 1011 ^ 0000 ^ 0110 is 1101, 13: the zero byte leaves the value unchanged.
    EXPECT_EQ(CalcXor(ack0, 3), 13);
}

TEST(CalcXor, CountsOnlyTheGivenBytes)
{
    const std::uint8_t bytes[] = {0xFF, 0x0F, 0xAA};
    // 0xFF ^ 0x0F is 0xF0, and the 0xAA behind it must not count; with it, 0xF0 ^ 0xAA gives 0x5A.
    EXPECT_EQ(CalcXor(bytes, 2), 0xF0);
    EXPECT_EQ(CalcXor(bytes, 3), 0x5A);
}

TEST(MD5Buffer, Rfc1321TestSuite)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases)
        EXPECT_EQ(Md5Hex(text), digest) << '"' << text << '"';
}

TEST(MD5Buffer, PaddingEdgesMatchOneShotAtEveryLengthAroundABlock)
{
    // Lengths 55, 56, 63, 64, 65 cross the padding boundaries; streaming in
    // uneven pieces must give the same digest as one call.
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // With 55 bytes the 0x80 mark and the 8-byte length just fill the block (55 + 1 + 8 = 64); 56
    // needs a second one. 119 and 120 repeat this one block later.
    for (std::size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
        std::uint8_t oneShot[16];
        MD5Buffer(data.data(), length, oneShot);
        CMd5 streamed;
        std::size_t pos = 0, step = 1;
        while (pos < length) {
            const std::size_t n = std::min(step, length - pos);
            streamed.Update(data.data() + pos, n);
            pos += n;
            // The pieces run 1, 4, 13, 40, 50, 9 and so on, so block boundaries fall at changing
            // places inside them.
            step = step * 3 % 71 + 1;
        }
        const auto digest = streamed.Final();
        EXPECT_EQ(Hex(digest.data(), 16), Hex(oneShot, 16)) << length;
    }
}

#ifndef _WIN32  // md5sum is a program of the Linux host
TEST(MD5Buffer, AgreesWithMd5sumOnSeveralMebibytesOfRandomData)
{
    std::mt19937_64 random(20261217);
    std::vector<std::uint8_t> data((std::size_t{3} << 20) + 12345);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    const auto path = std::filesystem::temp_directory_path() / ("qmcomm_md5_" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before md5sum reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

    std::string expected;
    {
        std::FILE* pipe = ::popen(("md5sum '" + path.string() + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
        ::pclose(pipe);
        // md5sum prints the 32 hex digits first and the file name after them.
        expected.assign(line, 32);
    }
    std::filesystem::remove(path);

    std::uint8_t digest[16];
    MD5Buffer(data.data(), data.size(), digest);
    EXPECT_EQ(Hex(digest, 16), expected);
}
#endif

}  // namespace
