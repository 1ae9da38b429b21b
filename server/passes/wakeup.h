// Wake-up of the main loop: a service thread that admitted a request ends the
// loop's pause at once, and the loop's next cycle runs the real-time pass
// whatever its rhythm says. With nothing admitted the pauses last as long as
// they always did.
#pragma once

#include "zul_state.h"

#include <cstdint>

namespace zul {

// Raises the wake-up (service threads; also the real-time pass when its time
// ran out with entries still waiting).
void WakeMainLoop(Zul& z);

// Main loop: true once per raised wake-up, which it clears.
bool TakeWakeUp(Zul& z);

// Main loop: sleeps `ms` milliseconds, or less when a wake-up is raised
// (before or during the pause); true when it ended early. The wake-up stays
// raised for TakeWakeUp.
bool PauseUnlessWoken(Zul& z, int32_t ms);

}  // namespace zul
