/*
 * Holds request descriptors by slot and sizes their budget from the process's open-file limit. Put
 * and Take keep open_ equal to the number of slots with a descriptor, which Room compares with the
 * budget. The constructor computes that budget once, so raising the limit later needs SetBudget.
 */
#include "keptrequest.h"

#include <sys/resource.h>
#include <sys/select.h>

#include <algorithm>

namespace zul {

namespace {

// Descriptors left to everything but kept request files: folders, FIFOs,
// list and register files, the plug-in's sockets, log-on stores.
constexpr rlim_t kOtherDescriptors = 256;

rlim_t UsableLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    return std::min<rlim_t>(lim.rlim_cur, FD_SETSIZE);
}

}  // namespace

KeptRequests::KeptRequests() : budget_(KeptRequestBudget()) {}

void KeptRequests::Put(uint16_t slot, KeptRequest request) {
    if (slot >= slots_.size()) return;
    if (slots_[slot].fd) --open_;
    if (request.fd) ++open_;
    slots_[slot] = std::move(request);
}

KeptRequest KeptRequests::Take(uint16_t slot) {
    if (slot >= slots_.size() || !slots_[slot].fd) return {};
    --open_;
    return std::exchange(slots_[slot], KeptRequest{});
}

// Tests fd itself, so an entry marked byName is still returned.
KeptRequest* KeptRequests::At(uint16_t slot) {
    return slot < slots_.size() && slots_[slot].fd ? &slots_[slot] : nullptr;
}

void RaiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t want = std::min<rlim_t>(lim.rlim_max, FD_SETSIZE);
    if (lim.rlim_cur >= want) return;
    lim.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// A soft limit of 512 gives 256; at 256 or below, the test avoids unsigned wraparound and gives 0.
int KeptRequestBudget() {
    const rlim_t usable = UsableLimit();
    return usable > kOtherDescriptors ? int(std::min<rlim_t>(usable - kOtherDescriptors, 1024)) : 0;
}

}  // namespace zul
