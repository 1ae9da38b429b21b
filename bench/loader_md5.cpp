// MD5Buffer throughput side by side with OpenSSL's MD5 over the same data.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <vector>

#include "global.h"

using namespace qmtools;

namespace {

// Times two MD5 implementations over identical pseudo-random buffers, each alone at several sizes
// and then alternately at 1 MiB. The generator restarts from a fixed seed on every call, so equal
// sizes give equal bytes and the separate results can be compared. Buffers are filled before the
// timing loops, which leaves only hashing to be measured.
std::vector<std::uint8_t> Data(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : data) {
        // The xorshift state must start nonzero, since zero would map to itself and fill the
        // buffer with zeros.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return data;
}

void OpenSslMd5(const std::vector<std::uint8_t>& data, unsigned char* digest)
{
    unsigned int length = 0;
    // The one-shot call sets up and frees a digest context each time, a fixed cost that weighs
    // most at 64 bytes.
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
}

void BM_MD5Buffer(benchmark::State& state)
{
    const auto data = Data(static_cast<std::size_t>(state.range(0)));
    std::uint8_t digest[16];
    for (auto _ : state) {
        MD5Buffer(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL_MD5(benchmark::State& state)
{
    const auto data = Data(static_cast<std::size_t>(state.range(0)));
    unsigned char digest[16];
    for (auto _ : state) {
        OpenSslMd5(data, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Both in turn on the same buffer; "ratio" is our rate over OpenSSL's (goal: at least 0.9).
void BM_MD5Buffer_vs_OpenSSL(benchmark::State& state)
{
    const auto data = Data(std::size_t{1} << 20);
    std::uint8_t ours[16];
    unsigned char theirs[16];
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{}, theirsTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        MD5Buffer(data.data(), data.size(), ours);
        const auto t1 = Clock::now();
        OpenSslMd5(data, theirs);
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        theirsTime += t2 - t1;
        benchmark::DoNotOptimize(ours);
        benchmark::DoNotOptimize(theirs);
    }
    // With equal bytes, the rates' ratio is the inverse of the times': 2.0 s ours against 1.8 s
    // theirs gives 0.9.
    state.counters["ratio"] = std::chrono::duration<double>(theirsTime).count() /
                              std::chrono::duration<double>(oursTime).count();
    // The input never changes, so comparing the last pass's digests is enough and stays outside
    // the timed spans.
    if (std::memcmp(ours, theirs, 16) != 0)
        state.SkipWithError("digests differ");
}

}  // namespace

BENCHMARK(BM_MD5Buffer)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_OpenSSL_MD5)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_MD5Buffer_vs_OpenSSL);
