// Bounds the volume of zul's diagnostics: every line goes through ZulLog, and
// a message format that repeats is printed a few times per window, then
// counted; the count is printed once the window has passed. No input can so
// fill the disk through the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zul {

inline constexpr std::chrono::seconds kLogWindow{10};
inline constexpr uint32_t kLogLinesPerWindow = 5;

// Off by default, so tests see every line; the program turns it on.
void EnableLogLimit(bool on);

// Prints one line that ZulLog made from `format`, whole and flushed at once,
// unless its format has used up its lines of the current window.
void EmitLogLine(const char* format, const std::string& line);

// Prints the summaries whose window has passed (the main loop calls it now
// and then, so a count is not held back until the next line).
void FlushRepeatedLogLines();

}  // namespace zul
