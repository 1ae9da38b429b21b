// One zul per port: an exclusive flock(2) on "zul.lock" in the port folder,
// held for the life of the process. A second zul started on the same folder
// is refused instead of polling the device alongside the first. flock belongs
// to the open file, not the process, so no other descriptor of zul's on the
// file can drop it; the kernel releases it when the process ends, however it
// ends. The file holds the holder's pid as text, for the second one's message.
#pragma once

#include "safefile.h"

#include <sys/types.h>

#include <string>

namespace zul {

class PortLock {
public:
    enum class Outcome { taken, held, failed };

    PortLock() = default;
    ~PortLock() { Release(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Takes the lock on the file `path` (made as zul's own file when
    // missing). held: another process has it, holder() names its pid (0 when
    // the file does not say); failed: errno tells why. A lock this object
    // holds on the same file is kept; one on another file is given up only
    // once the new one is taken.
    Outcome Take(const TrustedFolders& folders, const std::string& path);
    pid_t holder() const { return holder_; }
    bool locked() const { return fd_ >= 0; }
    void Release();

private:
    int fd_ = -1;
    pid_t holder_ = 0;
};

}  // namespace zul
