/*
 * Reads project files and gateway port files by position, and builds project images in the same
 * layout. `ByteSource` does bounds-checked reads from a descriptor or from bytes in memory.
 * `ProjectReader` keeps no position: each query starts at the directory pointer and follows
 * offsets to the system block, segment table or register table, failing as soon as one read fails.
 * `BuildProjectImage` must stay in step with those offsets, since it writes what the reader
 * expects.
 */
#include <zul/projectfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zul {

ByteSource::ByteSource(std::FILE* f) {
    if (!f) return;
    fd_ = fileno(f);
    struct stat st;
    // A failed `fstat` or an empty file leaves the size as it was initialised.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}

bool ByteSource::ReadAt(uint64_t pos, void* out, std::size_t len) const {
    // Subtracting after the first test avoids the wrap-around that `pos + len` could suffer with a
    // huge position.
    if (pos > size_ || len > size_ - pos) return false;
    if (fd_ < 0) {
        std::memcpy(out, bytes_.data() + pos, len);
        return true;
    }
    auto* dst = static_cast<uint8_t*>(out);
    std::size_t done = 0;
    while (done < len) {
        // `pread` leaves the file offset alone and may return fewer bytes than asked, hence the
        // loop.
        ssize_t n = ::pread(fd_, dst + done, len - done, static_cast<off_t>(pos + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the file shrank under us
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// ---- project file -------------------------------------------------------------

bool ProjectReader::Directory(uint32_t slot, uint32_t& pointer) const {
    // The directory's own position is stored in the file. Sums are widened to 64 bits so that a
    // large stored offset cannot wrap back into the file.
    uint32_t dir = 0;
    return src_.U32(kDirPointerPos, dir) && src_.U32(uint64_t(dir) + slot, pointer);
}

bool ProjectReader::SysByteOrder(uint16_t& order) const {
    uint32_t sys = 0;
    return Directory(kDirSysSlot, sys) && src_.U16(uint64_t(sys) + 38, order);
}

bool ProjectReader::SegmentTable(uint32_t& table) const { return Directory(kDirSegmentSlot, table); }

bool ProjectReader::ComPorts(uint32_t& count) const {
    uint32_t table = 0;
    return SegmentTable(table) && src_.U32(table, count);
}

// The table holds a count word, then one offset per segment, each relative to the table's start:
// index 2 has its offset at table + 12.
bool ProjectReader::Segment(uint32_t index, ComInfo& out) const {
    uint32_t table = 0, offset = 0;
    return SegmentTable(table) && src_.U32(uint64_t(table) + 4 + 4 * uint64_t(index), offset) &&
           src_.ReadAt(uint64_t(table) + offset, &out, sizeof out);
}

// One more indirection than for segments: the directory slot leads to a word that holds the
// table's position.
bool ProjectReader::RegisterTable(uint32_t& table) const {
    uint32_t p = 0;
    return Directory(kDirRegisterSlot, p) && src_.U32(p, table);
}

// Sets `count` only on success. With n = 2 the table needs 4 + 8 * 2 = 20 bytes before its
// records.
bool ProjectReader::RegAmount(uint32_t& count) const {
    uint32_t table = 0, n = 0;
    if (!RegisterTable(table) || !src_.U32(table, n)) return false;
    // Count word, n skipped words and n offsets must all be inside the file.
    uint64_t end = uint64_t(table) + 4 + 8 * uint64_t(n);
    if (end > src_.Size()) return false;
    count = n;
    return true;
}

bool ProjectReader::Register(uint32_t index, RegRequest& out) const {
    uint32_t table = 0, n = 0, offset = 0;
    if (!RegisterTable(table) || !src_.U32(table, n) || index >= n) return false;
    // Steps over the count and the n skipped words: with n = 3, index 1 has its offset at table +
    // 4 + 12 + 4 = table + 20.
    return src_.U32(uint64_t(table) + 4 + 4 * uint64_t(n) + 4 * uint64_t(index), offset) &&
           src_.ReadAt(uint64_t(table) + offset, &out, sizeof out);
}

namespace {
// Grows the image with zeros as needed, so blocks can be written without sizing it first.
void Put(std::vector<uint8_t>& img, uint64_t pos, const void* src, std::size_t len) {
    if (img.size() < pos + len) img.resize(pos + len);
    std::memcpy(img.data() + pos, src, len);
}
void PutU32(std::vector<uint8_t>& img, uint64_t pos, uint32_t v) { Put(img, pos, &v, sizeof v); }
}  // namespace

std::vector<uint8_t> BuildProjectImage(const ProjectDesc& desc) {
    // Directory right after the pointer, then the system block, the register
    // table pointer, the segment table and the register table.
    constexpr uint32_t dir = 24, dirBytes = 48;
    constexpr uint32_t sys = dir + dirBytes, sysBytes = 40;
    constexpr uint32_t regPtr = sys + sysBytes;
    constexpr uint32_t segTable = regPtr + 4;

    // The fixed part is 116 bytes: directory at 24, system block at 72, register pointer at 112,
    // segment table at 116.
    std::vector<uint8_t> img(segTable, 0);
    PutU32(img, kDirPointerPos, dir);
    PutU32(img, dir + kDirSysSlot, sys);
    PutU32(img, dir + kDirSegmentSlot, segTable);
    PutU32(img, dir + kDirRegisterSlot, regPtr);
    Put(img, sys + 38, &desc.sysByteOder, sizeof desc.sysByteOder);

    const auto segCount = static_cast<uint32_t>(desc.segments.size());
    PutU32(img, segTable, segCount);
    // Records follow the offset words, so with one segment the first record is at 8, which is 124
    // in the image.
    uint32_t rec = 4 + 4 * segCount;  // relative to the table
    for (uint32_t i = 0; i < segCount; ++i, rec += sizeof(ComInfo)) {
        PutU32(img, segTable + 4 + 4 * i, rec);
        Put(img, segTable + rec, &desc.segments[i], sizeof(ComInfo));
    }

    // After the loop `rec` is the segment table's full length, so the register table starts right
    // behind the last record.
    const uint32_t regTable = segTable + rec;
    PutU32(img, regPtr, regTable);
    const auto regCount = static_cast<uint32_t>(desc.registers.size());
    PutU32(img, regTable, regCount);
    rec = 4 + 8 * regCount;
    img.resize(regTable + rec, 0);  // the words zul skips stay 0
    for (uint32_t i = 0; i < regCount; ++i, rec += sizeof(RegRequest)) {
        PutU32(img, regTable + 4 + 4 * regCount + 4 * i, rec);
        Put(img, regTable + rec, &desc.registers[i], sizeof(RegRequest));
    }
    // Small projects are padded with zeros up to the minimum size.
    if (img.size() < kMinProjectBytes) img.resize(kMinProjectBytes, 0);
    return img;
}

// ---- gateway box port files ----------------------------------------------------

bool ReadKelpaPortCount(const ByteSource& src, uint16_t& count) { return src.U16(0, count); }

bool ReadKelpaPortEntry(const ByteSource& src, uint16_t index, KelpaPortEntry& out) {
    // A two-byte count comes first, then four bytes per entry: entry 3 has its kind at 14 and its
    // number at 16.
    uint64_t pos = 2 + 4 * uint64_t(index);
    return src.U16(pos, out.kind) && src.U16(pos + 2, out.number);
}

std::string KelpaPortFileName(const std::string& kelpaDir, const KelpaPortEntry& e) {
    // Only kinds 0 and 2 have a port file; others, 1 included, give an empty name.
    const char* kind = e.kind == 0 ? "com" : e.kind == 2 ? "tcp" : nullptr;
    if (!kind) return {};
    return kelpaDir + "/" + kind + "_" + std::to_string(e.number) + ".con";
}

bool ReadKelpaComInfo(const ByteSource& src, ComInfo& out) { return src.ReadAt(0, &out, sizeof out); }

}  // namespace zul
