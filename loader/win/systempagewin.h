#pragma once
// The system update dialog on Win32 (template 131 of qmtools.rc): four system
// images, each chosen with the file-open chooser and downloaded to the panel by
// a worker that reports on the text progress bar and, on failure, in a message
// box. The workers run one after another on one thread, as in the Linux
// dialog: there is one panel on the cable, and a second link to it would not
// open while the first holds it.
#include <windows.h>

#include <array>
#include <memory>
#include <string>

#include "commconfig.h"
#include "dialogcore.h"
#include "downloadqueue.h"
#include "usbtransport.h"

namespace qmtools {

class CSystemPage {
public:
    explicit CSystemPage(UsbTransportFactory transports)
        : transports_(std::move(transports)), queue_(std::make_unique<CDownloadQueue>())
    {
    }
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
    void Worker(SystemImageKind kind, const std::wstring& strPath, const CCommConfig& config) const;
    std::wstring& PathOf(SystemImageKind kind) { return imagePaths_[static_cast<std::size_t>(kind)]; }

    HWND dialog_ = nullptr;
    CCommConfig commConfig_;
    std::array<std::wstring, 4> imagePaths_;  // logo, kernel, root file system, boot loader
    UsbTransportFactory transports_;
    std::unique_ptr<CDownloadQueue> queue_;  // last: its thread may use everything above
};

}  // namespace qmtools
