// zul's command line, start-up order and main polling loop.
#pragma once

#include "zul_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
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

// Exit statuses of zul (see zul(8)); the unit restarts zul on all but 0.
inline constexpr int kExitStopped = 0;       // a stop signal, or --help / --version
inline constexpr int kExitTooLong = 1;       // an argument or file name too long; the port folder not zul's own
inline constexpr int kExitNoSettings = 2;    // the port's settings cannot be read (project file, segment)
inline constexpr int kExitNoFolder = 3;      // the volatile folder or the port folder cannot be made or locked
inline constexpr int kExitPortInUse = 4;     // another zul serves the port folder
inline constexpr int kExitCommandLine = 255; // not five arguments

inline constexpr const char* kZulUsage = "zul PROJECT SEGMENT DRIVER_DIR VOLATILE_DIR RETENTIVE_DIR";

struct StartOutcome {
    bool run = false;     // true: enter the main loop
    int exitStatus = 0;   // otherwise end the process with this status
};

// Start-up, from the command line (argv[0] is the program) to the last thread.
// Ends with run = false and the process's exit status (kExit...) when zul
// cannot serve the port.
StartOutcome StartUp(Zul& z, int argc, const char* const* argv, const Services& services, ServiceThreads& threads);

// The exit status for a result of RdUserFile (0: go on).
int ExitStatusOf(int rdUserFileResult);

// A short state for the service manager: the port folder and its register
// count, or why there is no driver.
std::string ServiceStatus(const Zul& z);

// One cycle of the main loop with cycle counter `i`; returns the next counter.
uint32_t RunCycle(Zul& z, uint32_t i, const Services& services);

// The organisation pass (the sweep that reads every node once after a start)
// shares the loop's time with the fast pass by time, not by cycle count: while
// registers are logged on, after a run that took d it waits 2 d before its
// next, so it takes at most a third of the loop's time and the fast pass keeps
// at least two thirds of its rate, however many are logged on; with a device
// that answers at once it runs every cycle. With nothing logged on it runs
// every cycle.
inline constexpr int64_t kOrgPassWaitPerBusy = 2;

// Slave mode: a new slave number (its file appearing) is taken within this;
// looking for the file on every cycle would cost a system call per request.
inline constexpr std::chrono::milliseconds kSlaveNoCheckEvery{100};

// How often the port folder's stats file (zul's counters) is replaced.
inline constexpr std::chrono::seconds kCountersEvery{1};

// Idle pause of a cycle without fast or organisation work, milliseconds.
inline constexpr int32_t kIdleSleepMs = 50;

}  // namespace zul
