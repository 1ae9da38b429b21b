/*
 * Passes one flag from the service threads to the main loop under a mutex, so several wake-ups
 * raised before a take count as one.
 */
#include "wakeup.h"

#include <chrono>
#include <mutex>

namespace zul {

void WakeMainLoop(Zul& z) {
    {
        std::lock_guard lock(z.loop.wakeMutex);
        z.loop.wakeRequested = true;
    }
    z.loop.wakeCv.notify_one();
}

bool TakeWakeUp(Zul& z) {
    std::lock_guard lock(z.loop.wakeMutex);
    const bool raised = z.loop.wakeRequested;
    z.loop.wakeRequested = false;
    return raised;
}

bool PauseUnlessWoken(Zul& z, int32_t ms) {
    std::unique_lock lock(z.loop.wakeMutex);
    // A negative time counts as 0, which only reports the flag.
    return z.loop.wakeCv.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                                  [&z] { return z.loop.wakeRequested; });
}

}  // namespace zul
