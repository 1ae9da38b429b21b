/*
 * Lets an environment variable pick one named step at which the process kills itself or sleeps.
 * Both hooks parse their variable on first use, keep the result, and return at once for any other
 * name.
 */
#include "crashpoint.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zul {

namespace {

struct Target {
    std::string name;
    long count = 1;
};

// Read once: the switch is set for the whole life of the process.
const Target* ReadTarget(const char* variable) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return nullptr;
    static Target t;
    t.name = v;
    if (const auto colon = t.name.find(':'); colon != std::string::npos) {
        // A missing, unreadable or non-positive number gives 1.
        t.count = std::max(1L, std::strtol(t.name.c_str() + colon + 1, nullptr, 10));
        t.name.resize(colon);
    }
    return &t;
}

}  // namespace

void CrashPoint(const char* name) {
    static const Target* const target = ReadTarget("ZUL_CRASH_AT");
    if (!target || target->name != name) return;
    static std::atomic<long> passed{0};
    // The atomic count lets exactly one pass match, even with several threads; SIGKILL cannot be
    // caught, so no cleanup runs.
    if (++passed == target->count) ::kill(::getpid(), SIGKILL);
}

void PausePoint(const char* name) {
    static const Target* const target = ReadTarget("ZUL_PAUSE_AT");
    if (!target || target->name != name) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(target->count));
}

}  // namespace zul
