/*
 * Provides the XOR checksum that closes a link frame and an incremental MD5. The hash keeps four
 * state words, a 64-byte buffer for an unfinished block and the total length. Update feeds whole
 * blocks to the transform and keeps the rest; Final pads that rest, adds the length and returns
 * the digest. MD5Buffer does all of this for data that is already in memory.
 */
#include "global.h"

#include <cstring>

namespace qmtools {

// Gives 0 for a count of 0. For the bytes 10 and 6 it gives 12, the value the link expects as the
// third byte of that frame.
std::uint8_t CalcXor(const std::uint8_t* data, std::uint16_t count)
{
    std::uint8_t sum = 0;
    for (std::uint16_t i = 0; i < count; ++i)
        sum ^= data[i];
    return sum;
}

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t LoadLe32(const std::uint8_t* p)
{
    std::uint32_t v;
    // memcpy because p may have any alignment; a cast to a 32-bit pointer would need an aligned
    // address.
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void StoreLe32(std::uint8_t* p, std::uint32_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

// The four rounds of RFC 1321; F is written in the form with one fewer operation.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = Rotl((a), (s)) + (b)
// Each bit of x picks the bit of y when set and of z when clear, the same as (x & y) | (~x & z).
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Here z does the picking: x where its bit is set, y where it is clear.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

}  // namespace

CMd5::CMd5() : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, pending_{} {}

// Reads exactly blocks * 64 bytes from p and folds them into state_. Zero blocks change nothing,
// so Update can call it without a check.
void CMd5::Blocks(const std::uint8_t* p, std::size_t blocks)
{
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (; blocks > 0; --blocks, p += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = LoadLe32(p + 4 * i);
        // The values before this block, added back after the 64 steps.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round one takes the words in order. The variables change roles from step to step, a, d,
        // c, b, instead of being moved. MD5_STEP expands to two statements, so it can't be the
        // body of an if without braces.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // Round two starts at word 1 and goes on by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round three starts at word 5 and goes on by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round four starts at word 0 and goes on by 7 modulo 16: 0, 7, 14, 5, 12.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // This sum chains the blocks: the next one starts from it, and after the last one it is
        // the digest.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state_[0] = a;
    state_[1] = b;
    state_[2] = c;
    state_[3] = d;
}

// Takes data in pieces of any size; the digest depends only on the bytes, not on how they were
// split. After 100 bytes, one block is done and 36 bytes wait; 30 more fill it with 28 and leave
// 2.
void CMd5::Update(const void* data, std::size_t count)
{
    auto p = static_cast<const std::uint8_t*>(data);
    // Must be read before length_ grows, because it is the number of bytes already waiting in
    // pending_.
    std::size_t used = static_cast<std::size_t>(length_ % 64);
    length_ += count;
    if (used != 0) {
        const std::size_t take = count < 64 - used ? count : 64 - used;
        std::memcpy(pending_ + used, p, take);
        p += take;
        count -= take;
        used += take;
        // The block is still not full and the input is used up.
        if (used < 64)
            return;
        Blocks(pending_, 1);
    }
    // Whole blocks are hashed straight from the caller's memory, without a copy through pending_.
    Blocks(p, count / 64);
    p += count / 64 * 64;
    std::memcpy(pending_, p, count % 64);
}

// Ends the hash. The padding overwrites pending_ and changes state_ but not length_, so the object
// can't take more data or give the digest again afterwards.
std::array<std::uint8_t, 16> CMd5::Final()
{
    // The length counts message bits only, without the padding.
    const std::uint64_t bits = length_ * 8;
    std::size_t used = static_cast<std::size_t>(length_ % 64);
    pending_[used++] = 0x80;
    // The last 8 bytes of the final block hold the length. With 55 bytes waiting, the 0x80 makes
    // 56 and all fits in one block; with 56 it makes 57, so this block is filled with zeros and a
    // second one carries the length.
    if (used > 56) {
        std::memset(pending_ + used, 0, 64 - used);
        Blocks(pending_, 1);
        used = 0;
    }
    std::memset(pending_ + used, 0, 56 - used);
    // The low half of the bit count goes first, as MD5 stores numbers in little-endian order.
    StoreLe32(pending_ + 56, static_cast<std::uint32_t>(bits));
    StoreLe32(pending_ + 60, static_cast<std::uint32_t>(bits >> 32));
    Blocks(pending_, 1);
    std::array<std::uint8_t, 16> digest{};
    for (int i = 0; i < 4; ++i)
        StoreLe32(digest.data() + 4 * i, state_[i]);
    return digest;
}

// The caller provides room for 16 bytes in digest.
void MD5Buffer(const void* data, std::size_t count, std::uint8_t digest[16])
{
    CMd5 md5;
    md5.Update(data, count);
    const auto result = md5.Final();
    std::memcpy(digest, result.data(), 16);
}

}  // namespace qmtools
