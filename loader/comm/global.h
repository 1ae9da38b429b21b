#pragma once
// Frame checksum and file digest.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qmtools {

// XOR of count bytes starting from 0; a count of 0 gives 0.
std::uint8_t CalcXor(const std::uint8_t* data, std::uint16_t count);

// MD5 (RFC 1321) of the bytes, digest in the RFC's byte order.
void MD5Buffer(const void* data, std::size_t count, std::uint8_t digest[16]);

// Streaming MD5: Update any number of times, then Final once.
class CMd5 {
public:
    CMd5();
    void Update(const void* data, std::size_t count);
    std::array<std::uint8_t, 16> Final();

private:
    void Blocks(const std::uint8_t* data, std::size_t blocks);

    std::uint32_t state_[4];
    std::uint64_t length_ = 0;  // bytes so far
    std::uint8_t pending_[64];
};

}  // namespace qmtools
