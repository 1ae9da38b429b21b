#pragma once
// The few file operations whose form differs between the hosts the loader
// runs on (POSIX, Windows): hostfile_posix.cpp and hostfile_win.cpp. Paths
// are UTF-8 on both; on Windows they reach the system as UTF-16.
#include <cstdint>
#include <optional>
#include <string>

namespace qmtools {

// Opens an image for reading without waiting on a FIFO or taking a terminal,
// and checks that it is a regular file of at most kLargestImage bytes (see
// zkcommtool.h). Returns the descriptor (CloseImageFile closes it), or -1 with
// the reason in cause.
int OpenImageFile(const std::string& path, std::string& cause);
void CloseImageFile(int fd);
// Size of the file at path; nullopt when it cannot be looked at.
std::optional<std::uint64_t> HostFileSize(const std::string& path);
// Size of an open file by its descriptor.
std::optional<std::uint64_t> OpenFileSize(int fd);

}  // namespace qmtools
