#include "localreg.h"

#include "arch.h"
#include "safefile.h"

#include <zul/results.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zul {

namespace {

using File = std::unique_ptr<std::FILE, FileCloser>;

// Rw ends at 799999 inclusive; the others must end below 2^21.
constexpr uint64_t kRwEndMax = 799999;
constexpr uint64_t kLocalEndLimit = 2097152;
// System words and bytes from this address on live in the retentive file.
constexpr uint32_t kSystemSplit = 10000;

enum class Kind { RW, LB, LW, SRW, SRB };

// Where one request's registers live.
struct Target {
    Kind kind;
    std::string path;
    int regBytes;
    long createSize;
    bool grows;
    uint64_t addr;  // register index inside the file
    uint64_t end;   // addr + count, as the growth rule counts it
};

// Picks the file for the request; nullopt with `result` set when the regid is
// not a local register (1) or the range is beyond the limit (3).
std::optional<Target> Select(const Zul& z, const RegRequest& req, int& result) {
    const uint64_t addr = req.addr;
    const uint64_t end = addr + req.width;  // 64-bit: a huge addr cannot wrap below a limit
    const Paths& p = z.paths;
    switch (req.regid) {
    case 253:
        if (end > kRwEndMax) break;
        return Target{Kind::RW, p.RWName, 2, 131070, true, addr, end};
    case 254:
        if (end >= kLocalEndLimit) break;
        return Target{Kind::LB, p.LBName, 1, 65535, true, addr, end};
    case 255:
        if (end >= kLocalEndLimit) break;
        return Target{Kind::LW, p.LWName, 2, 131070, true, addr, end};
    case 256:
    case 257: {
        if (end >= kLocalEndLimit) break;
        const bool words = req.regid == 256;
        const bool retentive = addr >= kSystemSplit;
        const uint64_t local = retentive ? addr - kSystemSplit : addr;
        std::string path = words ? (retentive ? p.vSRWName : p.SRWName) : (retentive ? p.vSRBName : p.SRBName);
        return Target{words ? Kind::SRW : Kind::SRB, std::move(path), words ? 2 : 1, words ? 20000L : 10000L,
                      false, local, local + req.width};
    }
    default:
        result = kResDone;
        return std::nullopt;
    }
    result = kResDevFail;
    return std::nullopt;
}

bool AppendZeros(std::FILE* f, uint64_t bytes) {
    static const std::array<uint8_t, 4096> zeros{};
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    while (bytes > 0) {
        const std::size_t n = bytes < zeros.size() ? std::size_t(bytes) : zeros.size();
        if (std::fwrite(zeros.data(), 1, n, f) != n) return false;
        bytes -= n;
    }
    return true;
}

void Flush(std::FILE* f) {
    std::fflush(f);
    FsSync(f);
}

// Creates a missing register file filled with zeros to its creation size.
// The file is made whole under a temporary name and linked into place, so
// no other program (or thread) ever sees it half made, and one that another
// program created meanwhile is kept as it is.
bool CreateIfMissing(const Zul& z, const Target& t) {
    // Whatever stands at the name (a symlink too) is not replaced here; the
    // open that follows takes only zul's own file.
    if (EntryExists(z.folders, t.path)) return true;
    switch (t.kind) {
    case Kind::SRW:
    case Kind::SRB: ZulLog("*ZUL*%s not find,build one \r\n", t.path.c_str()); break;
    case Kind::LB:
    case Kind::LW: ZulLog("*ZUL*Lw.DAT not find,build one \r"); break;
    case Kind::RW: ZulLog("*ZUL*RW.DAT not find,build one \r"); break;
    }
    static std::atomic<unsigned> serial{0};
    const std::string tmp = t.path + ".new" + std::to_string(::getpid()) + "." + std::to_string(++serial);
    bool created = false;
    const int fd = CreateOwnFile(z.folders, tmp, O_RDWR, &created);
    File f(created ? StreamOf(fd, "wb+") : nullptr);
    if (!f) {
        if (fd >= 0 && !created) ::close(fd);
        ZulLog("*ZUL*RW creat file %s error\n\r\n", t.path.c_str());
        ZulPerror("fopen:");
        return false;
    }
    bool ok = AppendZeros(f.get(), uint64_t(t.createSize));
    Flush(f.get());
    f.reset();
    ok = ok && (::link(tmp.c_str(), t.path.c_str()) == 0 || errno == EEXIST);
    if (!ok) {
        ZulLog("*ZUL*RW creat file %s error\n\r\n", t.path.c_str());
        ZulPerror("fopen:");
    }
    ::unlink(tmp.c_str());
    return ok;
}

long FileSize(std::FILE* f) {
    struct stat st;
    return ::fstat(fileno(f), &st) == 0 ? long(st.st_size) : -1;
}

// A growing file that does not hold the end register yet gets the missing
// bytes plus one register in one append. `f` is open for update, write-locked.
bool GrowIfShort(std::FILE* f, const Target& t, bool reading) {
    const long size = FileSize(f);
    if (size < 0) return false;
    if (uint64_t(size) > t.end * uint64_t(t.regBytes)) return true;
    const uint64_t add = (t.end + 1) * uint64_t(t.regBytes) - uint64_t(size);
    if (!reading)
        ZulLog("*ZUL*need add len=%d\r\n", int(add));
    else if (t.kind == Kind::LB)
        ZulLog("*ZUL*LB need add len=%d\r\n", int(add));
    else if (t.kind == Kind::LW)
        ZulLog("*ZUL*LW need add len=%d\r\n", int(add));
    else
        ZulLog("*ZUL*RW need add len=%d\r\n", int(add));
    const bool ok = AppendZeros(f, add);
    Flush(f);
    return ok;
}

File OpenForUpdate(const Zul& z, const std::string& path) {
    File f(StreamOf(OpenOwnFile(z.folders, path, O_RDWR), "rb+"));
    if (!f) {
        ZulLog("*ZUL*RW open file %s error\n\r\n", path.c_str());
        ZulPerror("fopen:");
        return f;
    }
    LockWholeFile(f.get(), true);
    return f;
}

bool SeekTo(std::FILE* f, const Target& t) {
    return std::fseek(f, long(t.addr * uint64_t(t.regBytes)), SEEK_SET) == 0;
}

// The file behind a request, created when missing; nothing when the request
// is refused (its result in `result`) or the file cannot be made (kResDevFail).
std::optional<Target> Prepare(const Zul& z, const RegRequest& req, int& result) {
    std::optional<Target> t = Select(z, req, result);
    if (t && !CreateIfMissing(z, *t)) {
        result = kResDevFail;
        return std::nullopt;
    }
    return t;
}

}  // namespace

int ReadLocal(Zul& z, RegRequest req, uint8_t* buf) {
    std::lock_guard serial(z.drv.localRegMutex);
    int result = kResDone;
    const std::optional<Target> t = Prepare(z, req, result);
    if (!t) return result;
    const std::size_t bytes = std::size_t(req.width) * std::size_t(t->regBytes);

    if (t->grows) {
        // Only take the write lock when the file looks short; the locked
        // re-check decides.
        struct stat st;
        if (::stat(t->path.c_str(), &st) != 0 || uint64_t(st.st_size) <= t->end * uint64_t(t->regBytes)) {
            File f = OpenForUpdate(z, t->path);
            if (!f || !GrowIfShort(f.get(), *t, true)) return kResDevFail;
        }
    }

    File f(StreamOf(OpenOwnFile(z.folders, t->path, O_RDONLY), "rb"));
    if (!f) {
        ZulLog("*ZUL*RO open file %s error\r\n", t->path.c_str());
        ZulPerror("fopen:");
        return kResDevFail;
    }
    LockWholeFile(f.get(), false);
    // System files do not grow: past their end the buffer keeps what it had.
    if (SeekTo(f.get(), *t) && bytes > 0 && std::fread(buf, 1, bytes, f.get()) < bytes) {
        // Past the end: the rest of the buffer keeps what it had.
    }
    return kResDone;
}

int WriteLocal(Zul& z, RegRequest req, const uint8_t* buf) {
    std::lock_guard serial(z.drv.localRegMutex);
    int result = kResDone;
    const std::optional<Target> t = Prepare(z, req, result);
    if (!t) return result;
    const std::size_t bytes = std::size_t(req.width) * std::size_t(t->regBytes);

    File f = OpenForUpdate(z, t->path);
    if (!f) return kResDevFail;
    if (t->grows && !GrowIfShort(f.get(), *t, false)) return kResDevFail;
    if (bytes == 0) return kResDone;

    if (t->kind == Kind::RW) {
        // Spare the retentive medium: unchanged values are not written.
        std::vector<uint8_t> current(bytes);
        if (SeekTo(f.get(), *t) && std::fread(current.data(), 1, bytes, f.get()) == bytes &&
            std::memcmp(current.data(), buf, bytes) == 0)
            return kResDone;
    }
    if (!SeekTo(f.get(), *t) || std::fwrite(buf, 1, bytes, f.get()) != bytes) {
        ZulLog("*ZUL*RW write file %s error\r\n", t->path.c_str());
        ZulPerror("fwrite:");
        return kResDevFail;
    }
    Flush(f.get());
    return kResDone;
}

}  // namespace zul
