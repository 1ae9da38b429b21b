#pragma once
// Drives a running QMTools.exe from another process through its control
// numbers, as a technician's clicks would: the dialog test and the
// screenshot helper use it.
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace qmtools::driver {

// QMTools.exe started beside the running program, with arguments.
class CDialogProcess {
public:
    explicit CDialogProcess(const std::wstring& arguments)
    {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + (std::filesystem::path(self).parent_path() / L"QMTools.exe").wstring() +
                               L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &process_) != FALSE;
    }
    ~CDialogProcess()
    {
        if (!started_)
            return;
        if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
            ::TerminateProcess(process_.hProcess, 99);
        ::CloseHandle(process_.hThread);
        ::CloseHandle(process_.hProcess);
    }
    CDialogProcess(const CDialogProcess&) = delete;
    CDialogProcess& operator=(const CDialogProcess&) = delete;

    bool Started() const { return started_; }
    DWORD Id() const { return process_.dwProcessId; }
    // The exit status once the process has ended within the time, else -1.
    long ExitStatus(std::chrono::milliseconds wait) const
    {
        if (::WaitForSingleObject(process_.hProcess, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION process_{};
};

inline std::wstring WindowText(HWND window)
{
    // WM_GETTEXT is carried across processes for every window.
    wchar_t text[1024] = {};
    ::SendMessageW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text));
    return text;
}

inline std::wstring ControlText(HWND dialog, int id) { return WindowText(::GetDlgItem(dialog, id)); }

// Waits until the condition holds, up to the time given.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A visible top-level window of the process with the caption; null if none.
inline HWND FindTopWindow(DWORD processId, const std::wstring& caption)
{
    struct Search {
        DWORD process;
        const std::wstring* caption;
        HWND found;
    } search{processId, &caption, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == s->process && ::IsWindowVisible(window) && WindowText(window) == *s->caption) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

inline HWND WaitForTopWindow(DWORD processId, const std::wstring& caption, std::chrono::milliseconds limit)
{
    HWND found = nullptr;
    WaitFor([&] { return (found = FindTopWindow(processId, caption)) != nullptr; }, limit);
    return found;
}

// A button press as the dialog sees it; posted, so that a handler that ends
// the process does not leave the sender waiting.
inline void Click(HWND dialog, int id) { ::PostMessageW(::GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

inline void SetControlText(HWND dialog, int id, const std::wstring& text)
{
    ::SendMessageW(::GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

inline int ProgressPosition(HWND dialog, int id)
{
    return static_cast<int>(::SendMessageW(::GetDlgItem(dialog, id), PBM_GETPOS, 0, 0));
}

// The text of a message box (its static control has the number 0xFFFF).
inline std::wstring MessageBoxText(HWND box) { return ControlText(box, 0xFFFF); }

}  // namespace qmtools::driver
