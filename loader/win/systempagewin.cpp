#include "systempagewin.h"

#include <commdlg.h>

#include <cstdlib>
#include <string>

#include "commmanager.h"
#include "resource.h"
#include "textprogresswin.h"
#include "wiretext.h"
#include "zkcommtool.h"

namespace qmtools {

namespace {

std::wstring Text(const char* utf8) { return Utf8ToWide(utf8); }

// "description|pattern||" as the file-open chooser takes it: the bars become zeros.
std::wstring ChooserFilter(const char* filterList)
{
    std::wstring filter = Text(filterList);
    for (wchar_t& c : filter)
        if (c == L'|')
            c = L'\0';
    return filter;
}

std::wstring WindowText(HWND window)
{
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The dialog's progress callback: caption, range, position, then a repaint of the whole bar.
void ShowProgress(const std::wstring& text, int position, int total)
{
    CTextProgressCtrl& bar = TheProgressBar();
    bar.SetWindowText(text);
    bar.SetRange(0, total);
    bar.SetPos(position);
    ::InvalidateRect(bar.Handle(), nullptr, FALSE);
}

[[noreturn]] void EndProcess()
{
    // At once: running workers and transfers are cut off, nothing is waited for.
    ::ExitProcess(0);
}

}  // namespace

INT_PTR CSystemPage::DoModal(HINSTANCE instance)
{
    return ::DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_SYSTEMPAGE), nullptr, DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CSystemPage::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CSystemPage*>(lParam);
        ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        self->dialog_ = dialog;
        return self->OnInitDialog();
    }
    auto* self = reinterpret_cast<CSystemPage*>(::GetWindowLongPtrW(dialog, DWLP_USER));
    if (self == nullptr)
        return FALSE;
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED || LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
            self->OnCommand(LOWORD(wParam));
        return TRUE;
    case WM_CLOSE:
        EndProcess();
    default:
        return FALSE;
    }
}

BOOL CSystemPage::OnInitDialog()
{
    DoDataExchange(false);
    ::CheckDlgButton(dialog_, kUsbRadio, BST_CHECKED);
    return TRUE;  // the first tab stop (1009) gets the focus
}

void CSystemPage::DoDataExchange(bool saveAndValidate)
{
    if (TheProgressBar().Handle() == nullptr)
        TheProgressBar().Attach(::GetDlgItem(dialog_, kProgressBar));
    for (const SystemImage& image : kSystemImages) {
        if (saveAndValidate)
            PathOf(image.kind) = WindowText(::GetDlgItem(dialog_, image.pathField));
        else
            ::SetDlgItemTextW(dialog_, image.pathField, PathOf(image.kind).c_str());
    }
}

void CSystemPage::OnCommand(int id)
{
    if (id == kExitButton)
        EndProcess();
    for (const SystemImage& image : kSystemImages) {
        if (id == image.chooseButton)
            OnChoose(image.kind);
        else if (id == image.startButton)
            OnStart(image.kind);
    }
    // Enter and Esc (IDOK, IDCANCEL) do nothing.
}

void CSystemPage::OnChoose(SystemImageKind kind)
{
    const std::wstring filter = ChooserFilter(SystemImageOf(kind).filter);
    wchar_t file[MAX_PATH * 4] = {};
    OPENFILENAMEW chooser{};
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = dialog_;
    chooser.lpstrFilter = filter.c_str();
    chooser.lpstrFile = file;
    chooser.nMaxFile = static_cast<DWORD>(std::size(file));
    chooser.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
    if (!::GetOpenFileNameW(&chooser))
        return;  // cancelled: nothing changes
    PathOf(kind) = file;
    DoDataExchange(false);
}

void CSystemPage::OnStart(SystemImageKind kind)
{
    DoDataExchange(true);
    commConfig_.commType = CCommConfig::kUsb;
    // The worker takes the path as it is now; a second start while one runs waits for it.
    queue_->Post([this, kind, path = PathOf(kind), config = commConfig_] { Worker(kind, path, config); });
}

// One download, in the fixed order: open the link, identify the panel, send
// the file, close the link, report the result.
void CSystemPage::Worker(SystemImageKind kind, const std::wstring& strPath, const CCommConfig& config) const
{
    const SystemImage& image = SystemImageOf(kind);
    const std::wstring caption = Text(kWorkerMessageCaption);
    CZKCommTool commTool;
    commTool.SetFileErrorHandler([this](const std::wstring& path, const std::string& cause) {
        const std::wstring text = L"Cannot use the file \"" + path + L"\":\n" + Utf8ToWide(cause);
        ::MessageBoxW(dialog_, text.c_str(), L"QMTools", MB_OK | MB_ICONWARNING);
    });
    if (!commTool.OpenLink(CCommManager::CreateComm(config, transports_))) {
        commTool.CloseLink();
        ::MessageBoxW(dialog_, Text(kLinkFailedText).c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
        return;
    }
    slave_info slaveInfo{};
    version_info versionInfo{};
    if (!commTool.GetSlaveInfo(slaveInfo) || !commTool.GetVersionInfo(versionInfo)) {
        commTool.CloseLink();
        ::MessageBoxW(dialog_, Text(kIdentifyFailedText).c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
        return;
    }
    const std::wstring strFile = image.deviceFileName;
    CTextProgressCtrl& bar = TheProgressBar();
    bar.SetPos(0);
    bar.SetWindowText(Text(image.startText));
    DownloadCallback callback;
    callback.progress = ShowProgress;
    // A log line goes to the bar as progress -1 of 0, as every report does.
    callback.log = [](const std::wstring& text) { ShowProgress(text, -1, 0); };
    const bool downloadResult = commTool.DownloadFile(strPath, strFile, callback);
    commTool.CloseLink();
    const std::wstring result = Text(downloadResult ? image.successText : image.failureText);
    bar.SetPos(0);
    bar.SetWindowText(result);
    if (!downloadResult)
        ::MessageBoxW(dialog_, result.c_str(), caption.c_str(), MB_OK);
}

}  // namespace qmtools
