/*
 * Opens image files and reads file sizes through POSIX calls; an image is opened first and then
 * judged by its descriptor, so the checks hold for the very file that will be read, even if the
 * path is replaced meanwhile.
 */
#include "hostfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zkcommtool.h"

namespace qmtools {

int OpenImageFile(const std::string& path, std::string& cause)
{
    // O_NONBLOCK: opening a FIFO without a writer would wait for one for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        cause = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // From here on a refusal has to close the descriptor, since the caller gets only -1 and could
    // not.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        cause = S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
        ::close(fd);
        return -1;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kLargestImage) {
        cause = "the file is 4 GiB or larger; the panel takes files of at most 4294967295 bytes";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // O_NONBLOCK served only the open; the descriptor handed out has the flag cleared.
    return fd;
}

void CloseImageFile(int fd) { ::close(fd); }

std::optional<std::uint64_t> HostFileSize(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> OpenFileSize(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace qmtools
