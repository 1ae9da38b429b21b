#include "zulpaths.h"

#include "arch.h"
#include "safefile.h"
#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zul {

std::string RootFromEnv() {
    const char* r = std::getenv("ZUL_ROOT");
    return (r && *r) ? std::string(r) : std::string("/");
}

std::string UnderRoot(const std::string& root, std::string_view absolute) {
    if (root.empty() || root == "/") return std::string(absolute);
    std::string out = root;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (!absolute.empty() && absolute.front() != '/') out += '/';
    out += absolute;
    return out;
}

namespace {
// A flag file is an empty file of zul's own; nothing at its name is followed.
// A failure of the storage counts in the storage failure episode like a list
// file's (storage.h), so a full disk is told once, not at every device poll.
int FlagNotMade(Zul& z, const std::string& path, const char* what) {
    const int err = errno;
    if (!IsStorageError(err) || !StorageFailing(z.storage)) {
        ZulLog("%s", what);
        errno = err;
        ZulPerror("fopen:");
    }
    if (IsStorageError(err)) StorageFailed(z.storage, path, err);
    return -1;
}

int CreateFlag(Zul& z, const std::string& path, const char* what) {
    const int fd = CreateOwnFile(z.folders, path, O_RDWR);
    if (fd < 0) return FlagNotMade(z, path, what);
    // The flag is its presence; a left-over text in it is only untidy.
    if (::ftruncate(fd, 0) != 0) StorageFailed(z.storage, path, errno);
    ::close(fd);
    return 0;
}
}  // namespace

int SetNoDriverFlag(Zul& z) {
    const int fd = CreateOwnFile(z.folders, z.paths.ComErrorName, O_RDWR);
    if (fd < 0) return FlagNotMade(z, z.paths.ComErrorName, "set com error");
    const std::string text = "no driver (" + z.drv.noDriverReason + ")\n";
    errno = 0;
    const bool whole = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
    const int err = errno ? errno : ENOSPC;   // a short write: no room for the rest
    ::close(fd);
    if (!whole) StorageFailed(z.storage, z.paths.ComErrorName, err);
    return whole ? 0 : -1;
}

int SetTimeout(Zul& z) { return CreateFlag(z, z.paths.TimeoutName, "set timeout error"); }
int SetComError(Zul& z) { return CreateFlag(z, z.paths.ComErrorName, "set com error"); }
// Removed through the port folder's descriptor, as the list files are reached.
int ClrTimeout(const Zul& z) { (void)RemoveOwnEntry(z.folders, z.paths.TimeoutName); return 0; }
int ClrComError(const Zul& z) { (void)RemoveOwnEntry(z.folders, z.paths.ComErrorName); return 0; }
int CheckIfTimeout(const Zul& z) { return EntryExists(z.folders, z.paths.TimeoutName) ? 1 : 0; }
int CheckIfComError(const Zul& z) { return EntryExists(z.folders, z.paths.ComErrorName) ? 1 : 0; }

}  // namespace zul
