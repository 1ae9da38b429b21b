// zul's diagnostics in the journal. The panel's tools end lines with "\r\n",
// "\r" or nothing; the journal would store such a line as a blob and give it
// no priority. When standard output is the journal (JOURNAL_STREAM names the
// device and inode of the stream, as systemd sets it for a unit), each message
// is written as lines of their own, each with the "<N>" priority prefix that
// journald reads (sd-daemon(3)) and no carriage return. On a terminal or a
// pipe the output stays exactly as the panel's tools know it.
#pragma once

#include <string>
#include <string_view>

namespace zul {

// Priorities of syslog(3) used here.
inline constexpr int kLogErr = 3;
inline constexpr int kLogWarning = 4;
inline constexpr int kLogInfo = 6;

// True when `journalStream` ("DEV:INO", the value of JOURNAL_STREAM) names
// the file that `fd` is open on.
bool IsJournalStream(const char* journalStream, int fd);

// The priority of one message, by its words: failures are errors, repairs,
// missing files and counts of held-back lines warnings, the rest information.
int LogPriority(std::string_view message);

// `message` as journal lines: one "<N>text\n" per non-empty line, where "\r",
// "\n" and "\r\n" all end a line.
std::string JournalLines(std::string_view message);

// Chosen once at start-up by the program (off: tests and pipes see the
// panel's format).
void UseJournalFormat(bool on);
bool JournalFormat();

}  // namespace zul
