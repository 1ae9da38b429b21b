/*
 * Supplies stop signals, the terminal check and the arguments on POSIX. One handler serves three
 * signals and receives the signal number, which StopName turns back into a name. StopAtOnce uses
 * write and _exit, not stdio and exit, because it may run inside that handler.
 */
#include "clihost.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace qmtools {

const char* const kStopRequests = "SIGINT, SIGTERM or SIGHUP";

void CatchStopRequests(void (*onStop)(int request))
{
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets interrupted system calls such as read resume where they can, so they do not
    // fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

const char* StopName(int request)
{
    return request == SIGINT ? "SIGINT" : request == SIGTERM ? "SIGTERM" : request == SIGHUP ? "SIGHUP" : "a signal";
}

void StopAtOnce(const char* message, int status)
{
    [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, message, std::strlen(message));
    ::_exit(status);
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace qmtools
