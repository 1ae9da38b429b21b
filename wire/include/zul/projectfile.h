// The compiled project file "vavov.bin" as far as zul reads it, and the
// gateway box's port index and port files.
//
// Project file layout (32-bit little-endian pointers, all from file start):
//   20            pointer A to the directory
//   A + 0         pointer S to the system block; 16-bit system byte order at S + 38
//   A + 32        pointer T to the communication segment table:
//                   T + 0 segment count, T + 4 + 4i offset of segment i from T
//                   (a 60-byte ComInfo)
//   A + 40        pointer P; the word at P is the pointer R to the register table:
//                   R + 0 count n, n words not read, then at R + 4 + 4n + 4i the
//                   offset of register i from R (a 24-byte RegRequest)
// Every read is checked against the file's length: a pointer, count or offset
// that leads outside the file makes the read fail, never read past the end.
#pragma once

#include <zul/records.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zul {

// A project file shorter than this is not taken.
inline constexpr uint64_t kMinProjectBytes = 200;

// Byte source of a project or port file: a whole image in memory or an open file.
class ByteSource {
public:
    explicit ByteSource(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
    // Reads from `f` at absolute positions; `f` stays owned by the caller.
    explicit ByteSource(std::FILE* f);

    uint64_t Size() const { return size_; }
    // Exactly `len` bytes at `pos`; false (nothing read) when they are not all inside.
    bool ReadAt(uint64_t pos, void* out, std::size_t len) const;
    bool U16(uint64_t pos, uint16_t& v) const { return ReadAt(pos, &v, sizeof v); }
    bool U32(uint64_t pos, uint32_t& v) const { return ReadAt(pos, &v, sizeof v); }

private:
    std::span<const uint8_t> bytes_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Reader of the parts of a project file that zul uses.
class ProjectReader {
public:
    explicit ProjectReader(const ByteSource& src) : src_(src) {}

    bool LongEnough() const { return src_.Size() >= kMinProjectBytes; }
    bool SysByteOrder(uint16_t& order) const;
    bool ComPorts(uint32_t& count) const;
    // Segment `index` (< ComPorts) into `out`.
    bool Segment(uint32_t index, ComInfo& out) const;
    // Count of the register table; false unless the count, its skipped words
    // and its whole offset table lie inside the file (a huge count fails here).
    bool RegAmount(uint32_t& count) const;
    // Register `index` (< RegAmount); false when its record is not inside the file.
    bool Register(uint32_t index, RegRequest& out) const;

private:
    bool Directory(uint32_t slot, uint32_t& pointer) const;
    bool SegmentTable(uint32_t& table) const;
    bool RegisterTable(uint32_t& table) const;

    const ByteSource& src_;
};

// What a project file describes, in file order; the input of BuildProjectImage.
struct ProjectDesc {
    uint16_t sysByteOder = 0;
    std::vector<ComInfo> segments;
    std::vector<RegRequest> registers;
};

// A compact project image that ProjectReader reads back as `desc`, padded with
// zeros to kMinProjectBytes. Bytes zul does not read are 0.
std::vector<uint8_t> BuildProjectImage(const ProjectDesc& desc);

// Fixed positions in a built image (tests patch them to make damaged files).
inline constexpr uint32_t kDirPointerPos = 20;
inline constexpr uint32_t kDirSysSlot = 0;
inline constexpr uint32_t kDirSegmentSlot = 32;
inline constexpr uint32_t kDirRegisterSlot = 40;

// Gateway box port index: a 16-bit count, then per port a 16-bit kind
// (0 serial, 2 Ethernet) and a 16-bit number.
struct KelpaPortEntry {
    uint16_t kind = 0;
    uint16_t number = 0;
};
bool ReadKelpaPortCount(const ByteSource& src, uint16_t& count);
bool ReadKelpaPortEntry(const ByteSource& src, uint16_t index, KelpaPortEntry& out);
// Port file name for an entry, under `kelpaDir` ("/home/kelpa"); empty for a
// kind that names no file.
std::string KelpaPortFileName(const std::string& kelpaDir, const KelpaPortEntry& e);
// The port file: exactly one whole 60-byte ComInfo at its start.
bool ReadKelpaComInfo(const ByteSource& src, ComInfo& out);

}  // namespace zul
