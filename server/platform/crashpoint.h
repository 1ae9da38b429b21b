// Test-only fault injection. With ZUL_CRASH_AT=NAME[:N] in the environment the
// process kills itself with SIGKILL the Nth time (default the first) it passes
// the step NAME, so a test can stop zul between two record writes of one
// operation, as a power cut would. Unset, a step costs one load.
#pragma once

namespace zul {

void CrashPoint(const char* name);

// With ZUL_PAUSE_AT=NAME:MS the process pauses MS milliseconds every time it
// passes the step NAME, so a test can widen the window between two steps as
// a busy machine would. Unset, a step costs one load.
void PausePoint(const char* name);

}  // namespace zul
