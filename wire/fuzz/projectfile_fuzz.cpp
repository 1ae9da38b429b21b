// Any bytes as a project file and as a gateway box's port index and port
// file: every read stays inside the input, and whatever is read lies in it.
#include <zul/projectfile.h>

#include <cstdlib>
#include <cstring>

namespace {

bool Inside(const uint8_t* data, size_t size, const void* rec, size_t len) {
    // A record read from the input appears in it somewhere.
    for (size_t pos = 0; pos + len <= size; ++pos)
        if (std::memcmp(data + pos, rec, len) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const zul::ByteSource src(std::span<const uint8_t>(data, size));
    const zul::ProjectReader project(src);
    uint16_t order = 0;
    (void)project.SysByteOrder(order);

    uint32_t ports = 0;
    if (project.ComPorts(ports)) {
        for (uint32_t i = 0; i < ports && i < 64; ++i) {
            ComInfo ci{};
            if (project.Segment(i, ci) && !Inside(data, size, &ci, sizeof ci)) std::abort();
        }
    }
    uint32_t regs = 0;
    if (project.RegAmount(regs)) {
        // The whole offset table was checked: a huge count cannot pass.
        if (uint64_t(regs) * 8 > size) std::abort();
        for (uint32_t i = 0; i < regs && i < 64; ++i) {
            RegRequest r{};
            if (project.Register(i, r) && !Inside(data, size, &r, sizeof r)) std::abort();
        }
    }

    uint16_t count = 0;
    if (zul::ReadKelpaPortCount(src, count)) {
        zul::KelpaPortEntry e;
        for (uint16_t i = 0; i < count && i < 64; ++i)
            if (zul::ReadKelpaPortEntry(src, i, e)) (void)zul::KelpaPortFileName("/home/kelpa", e);
    }
    ComInfo ci{};
    if (zul::ReadKelpaComInfo(src, ci) != (size >= sizeof ci)) std::abort();
    return 0;
}
