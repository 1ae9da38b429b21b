// QMTools.exe: start-up of the system update dialog on Windows.
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "linkoptions.h"
#include "systempagewin.h"
#include "wiretext.h"

namespace {

const wchar_t* const kUsage =
    L"Usage: QMTools [--usb-id VVVV:PPPP] [--simulate[=FAULTS]] [--code-page NAME]\n"
    L"Downloads the system images of an operator panel over USB.\n\n";

// The command line as UTF-8 strings, with the program's name first, so real arguments start at
// index 1.
std::vector<std::string> Arguments()
{
    int count = 0;
    // The array comes back as one allocation; LocalFree releases it once the strings have been
    // converted into copies.
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(qmtools::WideToUtf8(wide[i]));
    ::LocalFree(wide);
    return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    using namespace qmtools;
    std::vector<std::string> args = Arguments();
    LinkOptions options;
    std::string error;
    if (!TakeLinkOptions(args, options, error)) {
        ::MessageBoxW(nullptr, Utf8ToWide(error).c_str(), L"QMTools", MB_OK | MB_ICONERROR);
        return 2;
    }
    // Anything still here after the program's name is a request for help or unknown. Only the
    // first such argument is looked at.
    if (args.size() > 1) {
        const std::wstring text = args[1] == "--help" || args[1] == "-h"
                                      ? kUsage + Utf8ToWide(LinkOptionsHelp())
                                      : L"unknown argument \"" + Utf8ToWide(args[1]) + L"\"\n\n" + kUsage;
        ::MessageBoxW(nullptr, text.c_str(), L"QMTools", MB_OK);
        // Help ends with 0; an unknown argument ends with 2, like a bad link option.
        return args[1] == "--help" || args[1] == "-h" ? 0 : 2;
    }
    // The progress bar is a common control of version 6 (see the manifest).
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);
    const LinkSetup links = ApplyLinkOptions(options);  // kept for the program's life
    CSystemPage dlg(links.transports);
    // The exit button and closing the window end the process inside this call through ExitProcess,
    // so the code after it and the destructors of dlg and links do not run then.
    dlg.DoModal(instance);
    return 0;
}
