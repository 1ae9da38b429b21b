// zul's command line, start-up order and main polling loop.
#pragma once

#include "zul_state.h"

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace zul {

// The parts the loop drives but does not own: the polling passes, the client
// service threads, the watchdog, the priority set-up and the slave-mode loop.
// An empty member is skipped. `sleep` is the loop's pause (milliseconds).
struct Services {
    std::function<void(Zul&)> initPriorities;
    std::function<void(Zul&)> rtPass, fastPass, orgPass;
    std::function<void(Zul&)> guiThread, lnkThread, watchdogThread;
    std::function<int(Zul&)> slaveLoop;
    // Slave mode, instead of the cycle's pause: waits for the driver's work
    // up to the given ms; false when it cannot (the pause is then slept).
    std::function<bool(Zul&, int32_t)> slaveWait;
    std::function<void(int32_t)> sleep;
};

// Threads started by StartUp. They run as long as the process; the program
// never joins them (its loop does not end), tests join them.
using ServiceThreads = std::vector<std::thread>;

struct StartOutcome {
    bool run = false;     // true: enter the main loop
    int exitStatus = 0;   // otherwise end the process with this status
};

// Start-up, from the command line (argv[0] is the program) to the last thread.
// Ends with run = false and the process's exit status when the command line is
// wrong (255), an argument or file name is too long (1), or the port has no
// settings (0).
StartOutcome StartUp(Zul& z, int argc, const char* const* argv, const Services& services, ServiceThreads& threads);

// One cycle of the main loop with cycle counter `i`; returns the next counter.
uint32_t RunCycle(Zul& z, uint32_t i, const Services& services);

// Pause of the organisation pass: it runs when i is a multiple of this.
uint32_t OrgPassSpacing(int32_t logOnAmount);

// Idle pause of a cycle without fast or organisation work, milliseconds.
inline constexpr int32_t kIdleSleepMs = 50;

}  // namespace zul
