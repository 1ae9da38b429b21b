#pragma once
// The text progress bar on Win32: the dialog's progress bar control (1050),
// subclassed so that it paints itself through an off-screen buffer: the part
// reached filled, and over the whole bar the caption and the percentage,
// drawn twice, clipped to each side of the fill.
#include <windows.h>

#include <string>

namespace qmtools {

class CTextProgressCtrl {
public:
    // Takes over the painting of an existing progress bar control.
    bool Attach(HWND control);
    HWND Handle() const { return window_; }

    // Reached from any thread: each is one message to the control, which the
    // dialog's thread carries out.
    void SetWindowText(const std::wstring& text);
    void SetRange(int lower, int upper);
    int SetPos(int position);

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR self);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Paint();

    HWND window_ = nullptr;
    int position_ = 0;
    int step_ = 1;  // kept for the interface; nothing steps the bar
    int upper_ = 100;
    int lower_ = 0;
    std::wstring caption_;
    bool showText_ = true;
    int barWidth_ = -1;
    COLORREF barColour_ = ::GetSysColor(COLOR_HIGHLIGHT);
    COLORREF backgroundColour_ = RGB(255, 255, 255);
    COLORREF textColourOnBackground_ = ::GetSysColor(COLOR_HIGHLIGHT);
    COLORREF textColourOnBar_ = ::GetSysColor(COLOR_WINDOW);
};

// The one process-wide bar, bound to control 1050 when the dialog starts.
CTextProgressCtrl& TheProgressBar();

}  // namespace qmtools
