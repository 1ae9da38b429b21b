#include "zulpaths.h"

#include "arch.h"
#include "safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
int CreateFlag(const Zul& z, const std::string& path, const char* what) {
    const int fd = CreateOwnFile(z.folders, path, O_RDWR);
    if (fd < 0) {
        ZulLog("%s", what);
        ZulPerror("fopen:");
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        // The flag is its presence; a left-over text in it is only untidy.
    }
    ::close(fd);
    return 0;
}
}  // namespace

int SetNoDriverFlag(const Zul& z) {
    const int fd = CreateOwnFile(z.folders, z.paths.ComErrorName, O_RDWR);
    if (fd < 0) {
        ZulLog("set com error");
        ZulPerror("fopen:");
        return -1;
    }
    const std::string text = "no driver (" + z.drv.noDriverReason + ")\n";
    const bool whole = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
    ::close(fd);
    return whole ? 0 : -1;
}

int SetTimeout(const Zul& z) { return CreateFlag(z, z.paths.TimeoutName, "set timeout error"); }
int SetComError(const Zul& z) { return CreateFlag(z, z.paths.ComErrorName, "set com error"); }
int ClrTimeout(const Zul& z) { ::unlink(z.paths.TimeoutName.c_str()); return 0; }
int ClrComError(const Zul& z) { ::unlink(z.paths.ComErrorName.c_str()); return 0; }
int CheckIfTimeout(const Zul& z) { return FileExists(z.paths.TimeoutName) ? 1 : 0; }
int CheckIfComError(const Zul& z) { return FileExists(z.paths.ComErrorName) ? 1 : 0; }

}  // namespace zul
