// Request files kept open from their making to their answer.
//
// The FIFO thread that makes a write's (or read-change-write's) request file
// exclusively keeps its descriptor beside the queued entry, with the values
// when they are small; the main thread serves the request from it (one
// fstat: is the file still linked?) and writes the reply into it before the
// rename that makes the reply appear. The file itself stays the durable
// record of the queued request (a request whose file went is not served).
//
// Descriptors are kept within a budget below the open-file limit, which
// select() users in the process (libmodbus) also need below FD_SETSIZE:
// past it, and for a request file that another entry of the same FILENO
// shares or shared, requests go by their file's name as before.
//
// Used under z.lists.rt_rwlock: held exclusively to put or take a slot's
// request, shared to look at one. Only the main thread uses a queued slot's
// descriptor; the FIFO threads touch only free slots, and the flag.
#pragma once

#include <zul/fd.h>

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace zul {

struct KeptRequest {
    Fd fd;
    // The bytes written (empty when too large to keep: read from fd).
    std::vector<uint8_t> values;
    std::size_t size = 0;
    // The file's identity, once looked up (serving the request does).
    dev_t dev = 0;
    ino_t ino = 0;
    bool identified = false;
    // Another queued entry has the same FILENO, so the file at the name may
    // be another one's: this request goes by its name as before.
    bool byName = false;
    explicit operator bool() const { return bool(fd) && !byName; }
};

// Values up to this size are kept in memory beside the descriptor.
inline constexpr std::size_t kKeptValueBytes = 1024;

class KeptRequests {
public:
    // The budget follows the open-file limit as it is now (see RaiseOpenFileLimit).
    KeptRequests();
    KeptRequests(const KeptRequests&) = delete;
    KeptRequests& operator=(const KeptRequests&) = delete;

    // Whether one more descriptor may be kept (read without the lock: a
    // request made meanwhile may take one more or one fewer).
    bool Room() const { return open_.load(std::memory_order_relaxed) < budget_.load(std::memory_order_relaxed); }
    void SetBudget(int descriptors) { budget_ = descriptors; }
    int Budget() const { return budget_; }
    int Open() const { return open_; }

    // Puts the request made for `slot` (closing whatever a list reset left
    // there); exclusive lock.
    void Put(uint16_t slot, KeptRequest request);
    // Takes the slot's request out (empty when none); exclusive lock.
    KeptRequest Take(uint16_t slot);
    // The slot's request, or nullptr; shared lock at least.
    KeptRequest* At(uint16_t slot);

    // Queued entries with a request file, by FILENO: counted up when one is
    // queued (true when another with the FILENO was queued already) and down
    // when one leaves the list; exclusive lock.
    bool CountQueued(uint16_t FILENO) { return queuedByFileno_[FILENO]++ != 0; }
    void CountGone(uint16_t FILENO) {
        if (queuedByFileno_[FILENO]) --queuedByFileno_[FILENO];
    }

private:
    std::array<KeptRequest, 1024> slots_;
    std::vector<uint16_t> queuedByFileno_ = std::vector<uint16_t>(65536);
    std::atomic<int> open_{0};
    std::atomic<int> budget_{0};
};

// Raises the soft open-file limit toward the hard one, at most to
// FD_SETSIZE (descriptors past it break select() users); then the budget of
// kept request files that leaves room for everything else.
void RaiseOpenFileLimit();
int KeptRequestBudget();

}  // namespace zul
