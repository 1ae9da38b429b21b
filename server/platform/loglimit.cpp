/*
 * Gives each message format a budget of lines per time window and writes what passes to standard
 * output, plain or as journal lines. EmitLogLine takes the mutex, Admit first prints the summaries
 * that are due and then counts the line as printed or held, and Write puts it out. The table of
 * counts is shared between threads, so it is used only under that mutex.
 */
#include "loglimit.h"

#include "journal.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace zul {

namespace {

struct Repeats {
    std::chrono::steady_clock::time_point windowStart{};
    uint32_t printed = 0;
    uint32_t held = 0;
    std::string sample;   // the last line held back, for the summary
};

std::atomic<bool> g_limit{false};

// Lines of several threads never mix.
std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}

// Keyed by the format's address: every call site passes a literal.
std::map<const char*, Repeats>& Table() {
    static std::map<const char*, Repeats> t;
    return t;
}

// The one writer of standard output; the caller holds LogMutex.
void Write(const std::string& text) {
    if (JournalFormat()) {
        const std::string lines = JournalLines(text);
        std::fwrite(lines.data(), 1, lines.size(), stdout);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
}

void PrintSummary(Repeats& r) {
    std::string text = r.sample;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Calls Write directly: the caller already holds LogMutex, which is not recursive, so going
    // through EmitLogLine would deadlock.
    Write("*ZUL*" + text + " ... repeated " + std::to_string(r.held) + " times in the last " +
          std::to_string(kLogWindow.count()) + " s\r\n");
    r.held = 0;
}

void FlushDue(std::chrono::steady_clock::time_point now) {
    for (auto& [format, r] : Table()) {
        if (now - r.windowStart < kLogWindow) continue;
        if (r.held) PrintSummary(r);
        r.printed = 0;
        r.windowStart = now;
    }
}

}  // namespace

void EnableLogLimit(bool on) { g_limit = on; }

namespace {

bool Admit(const char* format, const std::string& line, std::chrono::steady_clock::time_point now) {
    if (!g_limit) return true;
    // Comes before the look-up, so the first line after a window has passed finds its count back
    // at 0 and is printed after the summary.
    FlushDue(now);
    auto [it, fresh] = Table().try_emplace(format);
    Repeats& r = it->second;
    // Without this the window of a new entry would start at the clock's epoch, and the next
    // FlushDue could end it at once.
    if (fresh) r.windowStart = now;
    if (r.printed < kLogLinesPerWindow) {
        ++r.printed;
        return true;
    }
    ++r.held;
    // Cut to 160 bytes, so a long line does not stay in the table whole.
    r.sample = line.substr(0, 160);
    return false;
}

}  // namespace

void EmitLogLine(const char* format, const std::string& line) {
    std::lock_guard lock(LogMutex());
    if (!Admit(format, line, std::chrono::steady_clock::now())) return;
    Write(line);
    std::fflush(stdout);
}

void FlushRepeatedLogLines() {
    if (!g_limit) return;
    std::lock_guard lock(LogMutex());
    FlushDue(std::chrono::steady_clock::now());
    std::fflush(stdout);
}

}  // namespace zul
