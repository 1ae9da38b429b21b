#include "localreg.h"

#include "arch.h"
#include "safefile.h"

#include <zul/results.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zul {

namespace {

// Rw ends at 799999 inclusive; the others must end below 2^21.
constexpr uint64_t kRwEndMax = 799999;
constexpr uint64_t kLocalEndLimit = 2097152;
// System words and bytes from this address on live in the retentive file.
constexpr uint32_t kSystemSplit = 10000;

enum class Kind { RW, LB, LW, SRW, SRB };

// Where one request's registers live.
struct Target {
    Kind kind;
    LocalRegFile file;
    const std::string& path;   // one of zul.paths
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
        return Target{Kind::RW, LocalRegFile::rw, p.RWName, 2, 131070, true, addr, end};
    case 254:
        if (end >= kLocalEndLimit) break;
        return Target{Kind::LB, LocalRegFile::lb, p.LBName, 1, 65535, true, addr, end};
    case 255:
        if (end >= kLocalEndLimit) break;
        return Target{Kind::LW, LocalRegFile::lw, p.LWName, 2, 131070, true, addr, end};
    case 256:
    case 257: {
        if (end >= kLocalEndLimit) break;
        const bool words = req.regid == 256;
        const bool retentive = addr >= kSystemSplit;
        const uint64_t local = retentive ? addr - kSystemSplit : addr;
        const std::string& path = words ? (retentive ? p.vSRWName : p.SRWName) : (retentive ? p.vSRBName : p.SRBName);
        const LocalRegFile file = words ? (retentive ? LocalRegFile::srwRetentive : LocalRegFile::srw)
                                        : (retentive ? LocalRegFile::srbRetentive : LocalRegFile::srb);
        return Target{words ? Kind::SRW : Kind::SRB, file, path, words ? 2 : 1, words ? 20000L : 10000L,
                      false, local, local + req.width};
    }
    default:
        result = kResDone;
        return std::nullopt;
    }
    result = kResDevFail;
    return std::nullopt;
}

// Reads or writes (`io`: pread or pwrite) all `len` bytes at `pos`; false at
// an error or the file's end.
template <typename Io, typename Bytes>
bool WholeAt(Io io, int fd, Bytes buf, std::size_t len, uint64_t pos) {
    for (std::size_t done = 0; done < len;) {
        const ssize_t n = io(fd, buf + done, len - done, off_t(pos + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

bool PreadAll(int fd, uint8_t* buf, std::size_t len, uint64_t pos) { return WholeAt(::pread, fd, buf, len, pos); }
bool PwriteAll(int fd, const uint8_t* buf, std::size_t len, uint64_t pos) { return WholeAt(::pwrite, fd, buf, len, pos); }

// Writes `bytes` zero bytes at `pos`.
bool AppendZeros(int fd, uint64_t pos, uint64_t bytes) {
    static const std::array<uint8_t, 4096> zeros{};
    for (uint64_t done = 0; done < bytes;) {
        const std::size_t n = std::size_t(std::min<uint64_t>(bytes - done, zeros.size()));
        if (!PwriteAll(fd, zeros.data(), n, pos + done)) return false;
        done += n;
    }
    return true;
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
    if (!created) {
        if (fd >= 0) ::close(fd);
        ZulLog("*ZUL*RW creat file %s error\n\r\n", t.path.c_str());
        ZulPerror("fopen:");
        return false;
    }
    bool ok = AppendZeros(fd, 0, uint64_t(t.createSize));
    (void)::fsync(fd);
    ::close(fd);
    ok = ok && (::link(tmp.c_str(), t.path.c_str()) == 0 || errno == EEXIST);
    if (!ok) {
        ZulLog("*ZUL*RW creat file %s error\n\r\n", t.path.c_str());
        ZulPerror("fopen:");
    }
    ::unlink(tmp.c_str());
    return ok;
}

// Holds a whole-file record lock on `fd` for one access.
class RecordLock {
public:
    RecordLock(int fd, short type) : fd_(fd) { LockWholeFd(fd_, type); }
    ~RecordLock() { LockWholeFd(fd_, F_UNLCK); }
    // Another kind of lock, released first as a new open would: changing in
    // place could deadlock against another process doing the same.
    void Change(short type) {
        LockWholeFd(fd_, F_UNLCK);
        LockWholeFd(fd_, type);
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd_;
};

bool SameFile(const KeptRegFile& k, const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == k.dev && st.st_ino == k.ino && st.st_uid == k.uid;
}

void OpenFailed(const Target& t, bool write) {
    if (write)
        ZulLog("*ZUL*RW open file %s error\n\r\n", t.path.c_str());
    else
        ZulLog("*ZUL*RO open file %s error\r\n", t.path.c_str());
    ZulPerror("fopen:");
}

// Opens t's file (made first when missing) into `k`: for update, or for
// reading only when zul may not write it. False with a message when it
// cannot be made or opened.
bool OpenKept(const Zul& z, const Target& t, KeptRegFile& k, bool write, int& result) {
    k.Close();
    if (!CreateIfMissing(z, t)) {
        result = kResDevFail;
        return false;
    }
    bool writable = true;
    int fd = OpenOwnFile(z.folders, t.path, O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        writable = false;
        fd = OpenOwnFile(z.folders, t.path, O_RDONLY);
    }
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        OpenFailed(t, write);
        result = kResDevFail;
        return false;
    }
    k.fd = fd;
    k.writable = writable;
    k.path = t.path;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.uid = st.st_uid;
    k.checkedAt = std::chrono::steady_clock::now();
    return true;
}

// The kept descriptor of t's file. Its name is looked up again at most every
// kKeptFileCheckSpacing: a file renamed over, removed or changed hands from
// outside is then given up, and the file at the name taken (or made) instead.
// Null when the file cannot be made or opened (`result` set, message printed).
KeptRegFile* Kept(Zul& z, const Target& t, bool write, int& result) {
    KeptRegFile& k = z.drv.keptRegFiles[std::size_t(t.file)];
    if (k.fd >= 0 && k.path == t.path) {
        const auto now = std::chrono::steady_clock::now();
        if (now - k.checkedAt < kKeptFileCheckSpacing) return &k;
        struct stat st{};
        if (StatEntry(z.folders, t.path, st) && SameFile(k, st)) {
            k.checkedAt = now;
            return &k;
        }
    }
    return OpenKept(z, t, k, write, result) ? &k : nullptr;
}

// A growing file that does not hold the end register yet gets the missing
// bytes plus one register in one append. The caller holds k's write lock.
bool GrowIfShort(const KeptRegFile& k, const Target& t, bool reading) {
    struct stat st{};
    if (::fstat(k.fd, &st) != 0) return false;
    const uint64_t size = uint64_t(st.st_size);
    if (size > t.end * uint64_t(t.regBytes)) return true;
    const uint64_t add = (t.end + 1) * uint64_t(t.regBytes) - size;
    if (!reading)
        ZulLog("*ZUL*need add len=%d\r\n", int(add));
    else if (t.kind == Kind::LB)
        ZulLog("*ZUL*LB need add len=%d\r\n", int(add));
    else if (t.kind == Kind::LW)
        ZulLog("*ZUL*LW need add len=%d\r\n", int(add));
    else
        ZulLog("*ZUL*RW need add len=%d\r\n", int(add));
    const bool ok = AppendZeros(k.fd, size, add);
    (void)::fsync(k.fd);
    return ok;
}

uint64_t Offset(const Target& t) { return t.addr * uint64_t(t.regBytes); }

}  // namespace

void KeptRegFile::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    path.clear();
}

int ReadLocal(Zul& z, RegRequest req, uint8_t* buf) {
    std::lock_guard serial(z.drv.localRegMutex);
    int result = kResDone;
    const std::optional<Target> t = Select(z, req, result);
    if (!t) return result;
    KeptRegFile* k = Kept(z, *t, false, result);
    if (!k) return result;
    const std::size_t bytes = std::size_t(req.width) * std::size_t(t->regBytes);
    const uint64_t at = Offset(*t);

    RecordLock lock(k->fd, F_RDLCK);
    // System files do not grow: past their end the rest of the buffer keeps what it had.
    if (!t->grows) {
        (void)PreadAll(k->fd, buf, bytes, at);
        return kResDone;
    }
    // The register after the request comes along: a file that holds it is
    // long enough. Only one that does not is locked for writing, and the
    // locked re-check decides.
    uint8_t next[2];
    iovec parts[2] = {{buf, bytes}, {next, std::size_t(t->regBytes)}};
    if (::preadv(k->fd, parts, 2, off_t(at)) == ssize_t(bytes + parts[1].iov_len)) return kResDone;
    if (!k->writable) {
        OpenFailed(*t, true);
        return kResDevFail;
    }
    lock.Change(F_WRLCK);
    if (!GrowIfShort(*k, *t, true)) return kResDevFail;
    (void)PreadAll(k->fd, buf, bytes, at);
    return kResDone;
}

int WriteLocal(Zul& z, RegRequest req, const uint8_t* buf) {
    std::lock_guard serial(z.drv.localRegMutex);
    int result = kResDone;
    const std::optional<Target> t = Select(z, req, result);
    if (!t) return result;
    KeptRegFile* k = Kept(z, *t, true, result);
    if (!k) return result;
    if (!k->writable) {
        OpenFailed(*t, true);
        return kResDevFail;
    }
    const std::size_t bytes = std::size_t(req.width) * std::size_t(t->regBytes);

    const RecordLock lock(k->fd, F_WRLCK);
    if (t->grows && !GrowIfShort(*k, *t, false)) return kResDevFail;
    if (bytes == 0) return kResDone;

    if (t->kind == Kind::RW) {
        // Spare the retentive medium: unchanged values are not written.
        std::vector<uint8_t> current(bytes);
        if (PreadAll(k->fd, current.data(), bytes, Offset(*t)) && std::memcmp(current.data(), buf, bytes) == 0)
            return kResDone;
    }
    if (!PwriteAll(k->fd, buf, bytes, Offset(*t))) {
        ZulLog("*ZUL*RW write file %s error\r\n", t->path.c_str());
        ZulPerror("fwrite:");
        return kResDevFail;
    }
    (void)::fsync(k->fd);
    return kResDone;
}

}  // namespace zul
