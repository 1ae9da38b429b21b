#pragma once
// The system update dialog on Win32 (template 131 of qmtools.rc): four system
// images, each chosen with the file-open chooser and downloaded to the panel by
// a detached worker thread that reports on the text progress bar and, on
// failure, in a message box.
#include <windows.h>

#include <array>
#include <string>

#include "commconfig.h"
#include "dialogcore.h"
#include "usbtransport.h"

namespace qmtools {

class CSystemPage {
public:
    explicit CSystemPage(UsbTransportFactory transports) : transports_(std::move(transports)) {}
    // Runs the dialog modally; it ends the process when it closes.
    INT_PTR DoModal(HINSTANCE instance);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    // The controls' contents into the members (true) or back (false).
    void DoDataExchange(bool saveAndValidate);
    void OnCommand(int id);
    void OnChoose(SystemImageKind kind);
    void OnStart(SystemImageKind kind);
    void Worker(SystemImageKind kind) const;
    std::wstring& PathOf(SystemImageKind kind) { return imagePaths_[static_cast<std::size_t>(kind)]; }

    HWND dialog_ = nullptr;
    CCommConfig commConfig_;
    std::array<std::wstring, 4> imagePaths_;  // logo, kernel, root file system, boot loader
    UsbTransportFactory transports_;
};

}  // namespace qmtools
