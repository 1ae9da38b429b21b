#pragma once
// What qmtools-cli needs of its host, in the host's own form: stop requests
// (signals on POSIX, Ctrl-C / Ctrl-Break / console close on Windows), whether
// standard output is a terminal, the arguments as UTF-8 (clihost_posix.cpp,
// clihost_win.cpp).
#include <string>
#include <vector>

namespace qmtools {

// Calls onStop with a small number naming the request; StopName gives it a
// name ("SIGINT"). onStop runs in a signal handler or a console thread: it may
// only touch atomics and call StopAtOnce.
void CatchStopRequests(void (*onStop)(int request));
// The requests caught, for the help text.
extern const char* const kStopRequests;
const char* StopName(int request);
// Writes the message to standard error and ends the process with the status,
// without running anything else (safe in a signal handler).
[[noreturn]] void StopAtOnce(const char* message, int status);
bool StdoutIsTerminal();
// The command line as UTF-8 (on Windows also makes the console take UTF-8).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace qmtools
