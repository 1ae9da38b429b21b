#pragma once
// What the system update dialog is, whatever the widget set draws it: the
// four image kinds with their control numbers and texts, the workers'
// messages, and the text progress bar's arithmetic. The Qt dialog (Linux) and
// the Win32 dialog (loader/win/) both follow it.
#include <array>
#include <string>

namespace qmtools {

enum class SystemImageKind { Logo, Kernel, RootFs, Boot };

// What the four kinds differ in.
struct SystemImage {
    SystemImageKind kind;
    int chooseButton;
    int pathField;
    int startButton;
    const wchar_t* deviceFileName;  // the name announced to the panel
    const char* startText;          // UTF-8
    const char* successText;
    const char* failureText;
    const char* filter;  // "description|pattern||"
};

extern const std::array<SystemImage, 4> kSystemImages;
const SystemImage& SystemImageOf(SystemImageKind kind);

// Control numbers of the dialog that no image kind owns.
inline constexpr int kUsbRadio = 1028;
inline constexpr int kProgressBar = 1050;
inline constexpr int kExitButton = 1031;

// Every message box of a worker carries this caption.
inline constexpr const char* kWorkerMessageCaption = "Brevant4";
inline constexpr const char* kLinkFailedText = "通信启动失败！";
inline constexpr const char* kIdentifyFailedText = "获取下位机信息失败！";

// Percentage shown for position within lower..upper, truncated towards zero.
// Only meaningful for lower < upper. Worked out in integers so that, for
// example, 29 of 0..100 shows 29 and not the 28 that a double product gives.
int ProgressPercent(int position, int lower, int upper);

// The bar's text. A non-empty caption is followed by the percentage unless
// that is 0; an empty caption gives the percentage alone when it is above 0.
// Percentages above 100 are shown as 100; negative ones are shown as they are.
std::wstring ProgressText(const std::wstring& caption, int percent);

// Width in pixels of the part reached (may be negative or wider than the
// client when the position lies outside the range); -1 for an empty range.
int FilledWidth(int clientWidth, int position, int lower, int upper);

}  // namespace qmtools
