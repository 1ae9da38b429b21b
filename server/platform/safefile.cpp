#include "safefile.h"

#include "arch.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zul {

namespace {

// A folder descriptor and an entry name for `path`: one of the folders opened
// at start-up when the path lies directly in it, else its own folder opened now.
class Where {
public:
    Where(const TrustedFolders& f, const std::string& path) {
        std::string dir = path;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        const std::size_t slash = dir.rfind('/');
        name = slash == std::string::npos ? dir : dir.substr(slash + 1);
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        for (auto [folder, fd] : {std::pair{&f.portDir, f.port}, {&f.volatileDir, f.vol}, {&f.retentiveDir, f.ret}}) {
            if (fd >= 0 && SameFolder(*folder, dir)) {
                this->fd = fd;
                return;
            }
        }
        own_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        this->fd = own_;
    }
    ~Where() {
        if (own_ >= 0) ::close(own_);
    }
    Where(const Where&) = delete;
    Where& operator=(const Where&) = delete;

    int fd = -1;
    std::string name;

private:
    static bool SameFolder(std::string a, const std::string& b) {
        while (a.size() > 1 && a.back() == '/') a.pop_back();
        return a == b;
    }
    int own_ = -1;
};

bool TrustedOwner(uid_t uid) {
    static const uid_t self = ::geteuid();   // zul never changes its user
    return uid == self || uid == 0;
}

// The process's umask (read, not set: other threads may be making files);
// all bits when it cannot be read, so that nothing relies on it.
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
    return mode_t(07777);
}

// Why the entry `st` is not a `kind` (S_IFREG / S_IFIFO) of zul's user; nullptr when it is.
const char* Refusal(const struct stat& st, mode_t kind) {
    if (S_ISLNK(st.st_mode)) return "a symlink";
    if ((st.st_mode & S_IFMT) != kind) return kind == S_IFIFO ? "not a FIFO" : "not a regular file";
    if (!TrustedOwner(st.st_uid)) return "not owned by zul's user";
    return nullptr;
}

void Refused(const std::string& path, const char* why) {
    ZulLog("*ZUL*%s refused: %s\r\n", path.c_str(), why);
}

// Gives a new entry its shared mode and the clients' group, whatever the umask.
void Share(int fd, mode_t mode) {
    (void)::fchmod(fd, mode);
    struct stat st{};
    const gid_t group = ClientGroup();
    if (::fstat(fd, &st) == 0 && st.st_gid != group && ::fchown(fd, uid_t(-1), group) != 0) {
        // A group zul may not give: the entry keeps zul's own, and its mode.
    }
}

// Opens the entry checked by `st` and makes sure it is still that entry.
int OpenChecked(const Where& w, const struct stat& st, int flags) {
    const int fd = ::openat(w.fd, w.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat now{};
    if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

// Opened with O_NONBLOCK (OpenChecked) and nothing else that F_SETFL changes:
// setting no flags clears it.
int ClearNonBlock(int fd) {
    (void)::fcntl(fd, F_SETFL, 0);
    return fd;
}

// An entry at the name that zul does not take: removed so that zul can make
// its own. A folder there stays (and the creation then fails).
void RemoveForeign(const Where& w, const std::string& path, const char* why) {
    ZulLog("*ZUL*%s is %s: removed and made anew\r\n", path.c_str(), why);
    (void)::unlinkat(w.fd, w.name.c_str(), 0);
}

}  // namespace

void TrustedFolders::Close() {
    for (int* fd : {&port, &vol, &ret}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

gid_t ClientGroup() {
    const char* env = std::getenv("ZUL_GROUP");
    const std::string name = env && *env ? env : "zul";
    // Looked up once per name: every request and reply file takes the group,
    // and a look-up through the system's group sources can cost milliseconds.
    static std::mutex m;
    static std::string cachedName;
    static gid_t cached = 0;
    std::lock_guard lock(m);
    if (!cachedName.empty() && cachedName == name) return cached;
    group g{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    cached = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found ? found->gr_gid
                                                                                        : ::getegid();
    cachedName = name;
    return cached;
}

namespace {

int OpenFreshFolders(TrustedFolders& f, const std::string& portDir, const std::string& volatileDir,
                     const std::string& retentiveDir) {
    f.portDir = portDir;
    f.volatileDir = volatileDir;
    f.retentiveDir = retentiveDir;
    f.vol = ::open(volatileDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    f.ret = ::open(retentiveDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string dir = portDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (f.vol < 0) {
        ZulLog("*ZUL*Could not create %s\r\n", portDir.c_str());
        ZulPerror(("open " + volatileDir + ":").c_str());
        return kFolderMissing;
    }
    const std::string name = dir.substr(dir.rfind('/') + 1);
    if (::mkdirat(f.vol, name.c_str(), 0700) != 0 && errno != EEXIST) {
        ZulLog("*ZUL*Could not create %s\r\n", portDir.c_str());
        ZulPerror("mkdir:");
        return kFolderMissing;
    }
    const int port = ::openat(f.vol, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    const char* why = nullptr;
    if (port < 0 || ::fstat(port, &st) != 0) why = "not a folder (a symlink or another kind of file)";
    else if (st.st_uid != ::geteuid()) why = "not owned by zul's user";
    else if (st.st_mode & S_IWOTH) why = "writable by others";
    if (why) {
        if (port >= 0) ::close(port);
        ZulLog("*ZUL*port folder %s refused: %s; remove it and start zul again\r\n", dir.c_str(), why);
        return kFolderUnsafe;
    }
    f.port = port;
    Share(port, kPortFolderMode);
    f.portMakesShared = ::fstat(port, &st) == 0 && (st.st_mode & S_ISGID) && st.st_gid == ClientGroup() &&
                        (CurrentUmask() & kSharedFileMode) == 0;
    return 0;
}

// The fresh descriptor takes the number of the old one: a thread that uses a
// folder descriptor while the folders are opened again (a removed port folder
// made anew) reaches the old folder or the new one, never a closed number
// that meanwhile names another file. Without a fresh one the old stays.
void Adopt(int& old, int& fresh) {
    if (fresh < 0) return;
    if (old >= 0 && ::dup3(fresh, old, O_CLOEXEC) >= 0) {
        ::close(fresh);
    } else {
        if (old >= 0) ::close(old);
        old = fresh;
    }
    fresh = -1;
}

}  // namespace

int OpenTrustedFolders(TrustedFolders& f, const std::string& portDir, const std::string& volatileDir,
                       const std::string& retentiveDir) {
    TrustedFolders fresh;
    const int result = OpenFreshFolders(fresh, portDir, volatileDir, retentiveDir);
    f.portDir = portDir;
    f.volatileDir = volatileDir;
    f.retentiveDir = retentiveDir;
    Adopt(f.port, fresh.port);
    Adopt(f.vol, fresh.vol);
    Adopt(f.ret, fresh.ret);
    f.portMakesShared = fresh.portMakesShared;
    return result;
}

int OpenOwnFile(const TrustedFolders& folders, const std::string& path, int access) {
    const Where w(folders, path);
    if (w.fd < 0) return -1;
    struct stat st{};
    if (::fstatat(w.fd, w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (Refusal(st, S_IFREG)) {
        // The callers name the path; the error says why.
        errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? EPERM : EINVAL;
        return -1;
    }
    const int fd = OpenChecked(w, st, access);
    return fd < 0 ? -1 : ClearNonBlock(fd);
}

int OpenOwnFileChecked(const TrustedFolders& folders, const std::string& path, int access, off_t* size) {
    const Where w(folders, path);
    if (w.fd < 0) return -1;
    // O_NOFOLLOW refuses a symlink at the name (ELOOP); O_NONBLOCK, which
    // reads and writes of a regular file ignore, keeps a FIFO there from blocking.
    const int fd = ::openat(w.fd, w.name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || Refusal(st, S_IFREG)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? EPERM : EINVAL;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (size) *size = st.st_size;
    return fd;
}

std::optional<std::size_t> ReadOwnFile(const TrustedFolders& folders, const std::string& path,
                                       std::span<uint8_t> into) {
    const int fd = OpenOwnFileChecked(folders, path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    const std::size_t got = ReadFromStart(fd, into);
    ::close(fd);
    return got;
}

std::size_t ReadFromStart(int fd, std::span<uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    return got;
}

int CreateOwnFile(const TrustedFolders& folders, const std::string& path, int access, bool* created) {
    const Where w(folders, path);
    if (w.fd < 0) return -1;
    // Every request and reply file is made here: where the folder and the
    // umask give group and mode, the open alone does.
    const bool shared = w.fd >= 0 && w.fd == folders.port && folders.portMakesShared;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::openat(w.fd, w.name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                shared ? kSharedFileMode : 0600);
        if (fd >= 0) {
            if (!shared) Share(fd, kSharedFileMode);
            if (created) *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        struct stat st{};
        if (::fstatat(w.fd, w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;   // gone meanwhile
        if (const char* why = Refusal(st, S_IFREG)) {
            RemoveForeign(w, path, why);
            continue;
        }
        const int own = OpenChecked(w, st, access);
        if (own >= 0) {
            if (created) *created = false;
            return ClearNonBlock(own);
        }
    }
    return -1;
}

int MakeOwnFifo(const TrustedFolders& folders, const std::string& path) {
    const Where w(folders, path);
    if (w.fd < 0) return -1;
    struct stat st{};
    if (::fstatat(w.fd, w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const char* why = Refusal(st, S_IFIFO);
        if (!why) return 0;
        RemoveForeign(w, path, why);
    }
    if (::mkfifoat(w.fd, w.name.c_str(), 0600) != 0) return -1;
    const int fd = ::openat(w.fd, w.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        Share(fd, kSharedFileMode);
        ::close(fd);
    }
    return 0;
}

int OpenOwnFifo(const TrustedFolders& folders, const std::string& path, int access) {
    const Where w(folders, path);
    if (w.fd < 0) return -1;
    struct stat st{};
    if (::fstatat(w.fd, w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (const char* why = Refusal(st, S_IFIFO)) {
        Refused(path, why);
        errno = EPERM;
        return -1;
    }
    return OpenChecked(w, st, access);
}

int RenameOwnEntry(const TrustedFolders& folders, const std::string& from, const std::string& to) {
    const Where a(folders, from), b(folders, to);
    if (a.fd < 0 || b.fd < 0) return -1;
    return ::renameat(a.fd, a.name.c_str(), b.fd, b.name.c_str());
}

int RemoveOwnEntry(const TrustedFolders& folders, const std::string& path) {
    const Where w(folders, path);
    if (w.fd < 0) return -1;
    return ::unlinkat(w.fd, w.name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
}

bool EntryExists(const TrustedFolders& folders, const std::string& path) {
    struct stat st{};
    return StatEntry(folders, path, st);
}

bool StatEntry(const TrustedFolders& folders, const std::string& path, struct stat& st) {
    const Where w(folders, path);
    return w.fd >= 0 && ::fstatat(w.fd, w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int OpenRegularInput(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return ClearNonBlock(fd);
}

bool WriteAll(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= std::size_t(n);
    }
    return true;
}

std::FILE* StreamOf(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) ::close(fd);
    return f;
}

}  // namespace zul
