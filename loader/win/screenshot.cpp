// qmtools-screenshot.exe LOGO KERNEL ROOTFS BOOT READY: fills the four path
// fields of a running QMTools.exe (on the same desktop), starts the kernel
// download and creates the file READY once the bar is about half way, for
// scripts/screenshot-loader-windows to take its picture (Wine's explorer
// does not wait for the programs it starts).
#include "dialogcore.h"
#include "dialogdriver.h"

#include <fstream>

using namespace qmtools;
using namespace qmtools::driver;
using namespace std::chrono_literals;

int wmain(int argc, wchar_t** argv)
{
    if (argc != 6)
        return 2;
    HWND dialog = nullptr;
    if (!WaitFor([&] { return (dialog = ::FindWindowW(nullptr, L"Brevant 4.2")) != nullptr; }, 60s))
        return 3;
    for (std::size_t i = 0; i < kSystemImages.size(); ++i)
        SetControlText(dialog, kSystemImages[i].pathField, argv[i + 1]);
    Click(dialog, SystemImageOf(SystemImageKind::Kernel).startButton);
    HWND bar = ::GetDlgItem(dialog, kProgressBar);
    const bool halfWay = WaitFor(
        [&] {
            // No pointers across processes: the bounds come as results.
            const int lower = static_cast<int>(::SendMessageW(bar, PBM_GETRANGE, TRUE, 0));
            const int upper = static_cast<int>(::SendMessageW(bar, PBM_GETRANGE, FALSE, 0));
            const int position = static_cast<int>(::SendMessageW(bar, PBM_GETPOS, 0, 0));
            return upper > lower && ProgressPercent(position, lower, upper) >= 45;
        },
        60s);
    if (!halfWay)
        return 4;
    std::ofstream(std::filesystem::path(argv[5])) << "ready\n";
    return 0;
}
