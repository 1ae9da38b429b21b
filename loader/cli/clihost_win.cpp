#include "clihost.h"

#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "wiretext.h"

namespace qmtools {

const char* const kStopRequests = "Ctrl-C, Ctrl-Break or closing the console";

namespace {

std::atomic<void (*)(int)> stopHandler{nullptr};

// Runs on a thread of its own that the system starts for console events.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    void (*handler)(int) = stopHandler.load();
    if (handler == nullptr || event > CTRL_CLOSE_EVENT)
        return FALSE;
    handler(static_cast<int>(event) + 1);
    // Returning from a close event ends the process: give the transfer the
    // moment Windows allows (5 s) to stop at a packet and write its report.
    if (event == CTRL_CLOSE_EVENT)
        ::Sleep(4000);
    return TRUE;
}

}  // namespace

void CatchStopRequests(void (*onStop)(int request))
{
    stopHandler = onStop;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

const char* StopName(int request)
{
    switch (request - 1) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "closing the console";
    default: return "a stop request";
    }
}

void StopAtOnce(const char* message, int status)
{
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), message, static_cast<DWORD>(std::strlen(message)), &written, nullptr);
    ::ExitProcess(static_cast<UINT>(status));
}

bool StdoutIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }

std::vector<std::string> Utf8Arguments(int argc, char** argv)
{
    // The narrow argv is in the ANSI code page and loses what it cannot hold
    // (a Chinese file name on a Western PC): take the wide command line.
    ::SetConsoleOutputCP(CP_UTF8);
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr)
        return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(WideToUtf8(wide[i]));
    ::LocalFree(wide);
    return out;
}

}  // namespace qmtools
