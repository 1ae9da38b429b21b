// What the loader benchmarks share: pseudo-random image files and the
// calling thread's CPU time.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qmtools::bench {

// An image file of `mib` MiB (xorshift32: incompressible, the same bytes for
// the same seed).
inline std::filesystem::path MakeBenchImage(const std::string& prefix, std::size_t mib, std::uint32_t seed)
{
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       (prefix + std::to_string(::getpid()) + "_" + std::to_string(mib));
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(std::size_t{1} << 20);
    std::uint32_t x = seed;
    for (std::size_t m = 0; m < mib; ++m) {
        for (auto& c : chunk) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    return path;
}

inline double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace qmtools::bench
