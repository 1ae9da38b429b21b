/*
 * Turns log messages into prefixed journal lines and decides whether a descriptor is the journal
 * stream. JournalLines asks LogPriority once per message, so the lines of one message share a
 * priority.
 */
#include "journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace zul {

namespace {

std::atomic<bool> g_journal{false};

bool Contains(std::string_view lower, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != lower.npos; });
}

}  // namespace

bool IsJournalStream(const char* journalStream, int fd) {
    if (!journalStream || !*journalStream) return false;
    uintmax_t dev = 0, ino = 0;
    char extra = 0;
    // The trailing %c catches leftover text: "8:123" converts 2 fields and passes, "8:123x"
    // converts 3 and is refused.
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &extra) != 2) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    return uintmax_t(st.st_dev) == dev && uintmax_t(st.st_ino) == ino;
}

int LogPriority(std::string_view message) {
    std::string lower(message);
    // Taken as unsigned char because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Error words are tested first, so "repair failed" is an error and not a warning.
    if (Contains(lower, {"error", "fail", "refused", "cannot", "could not", "damaged", "too long", "no driver",
                         "not a folder", "is served by"}))
        return kLogErr;
    if (Contains(lower, {"repair", "repeated", "not readable", "not find", "wrong", "timeout", "removed",
                         "has no whole", "missing"}))
        return kLogWarning;
    return kLogInfo;
}

std::string JournalLines(std::string_view message) {
    const std::string prefix = "<" + std::to_string(LogPriority(message)) + ">";
    std::string out;
    std::size_t start = 0;
    while (start <= message.size()) {
        std::size_t end = message.find_first_of("\r\n", start);
        if (end == message.npos) end = message.size();
        // Skips empty pieces: in "a\r\nb" the piece between \r and \n is empty, so an information
        // message gives "<6>a" and "<6>b".
        if (end > start) {
            out += prefix;
            out.append(message.substr(start, end - start));
            out += '\n';
        }
        start = end + 1;
    }
    return out;
}

void UseJournalFormat(bool on) { g_journal = on; }
bool JournalFormat() { return g_journal; }

}  // namespace zul
