/*
 * Turns an ordinary progress bar control into one that draws its own fill, caption and percentage.
 * Attach puts Proc in front of the control's window procedure, and Proc hands each message to
 * Handle, which keeps range, position and caption in the object. The setters only send messages,
 * so those fields change on the thread that owns the window. Paint then draws from the fields into
 * a CMemDC, whose destructor copies the finished picture to the screen. Attach comes first, since
 * the setters address the window it stores.
 */
#include "textprogresswin.h"

#include <commctrl.h>

#include "dialogcore.h"

namespace qmtools {

namespace {

// An off-screen surface of a target's clip box: receives the painting and is
// copied to the target when it goes.
class CMemDC {
public:
    explicit CMemDC(HDC target) : target_(target)
    {
        ::GetClipBox(target, &box_);
        dc_ = ::CreateCompatibleDC(target);
        // Made from the target, because a new memory DC holds a monochrome bitmap and one
        // compatible with it would lose the colours. The origin shift below lets callers keep the
        // target's coordinates: with a clip box starting at x = 40, x = 40 is column 0 of the
        // bitmap.
        bitmap_ = ::CreateCompatibleBitmap(target, box_.right - box_.left, box_.bottom - box_.top);
        old_ = ::SelectObject(dc_, bitmap_);
        ::SetWindowOrgEx(dc_, box_.left, box_.top, nullptr);
    }
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back in
    // first.
    ~CMemDC()
    {
        ::BitBlt(target_, box_.left, box_.top, box_.right - box_.left, box_.bottom - box_.top, dc_, box_.left,
                 box_.top, SRCCOPY);
        ::SelectObject(dc_, old_);
        ::DeleteObject(bitmap_);
        ::DeleteDC(dc_);
    }
    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;
    HDC get() const { return dc_; }

private:
    HDC target_;
    RECT box_{};
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

void Fill(HDC dc, const RECT& rect, COLORREF colour)
{
    ::SetBkColor(dc, colour);
    ::ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
}

// The text is centred in whole and only the clipping differs, so two calls with the same text meet
// exactly at the edge of the fill.
void DrawClipped(HDC dc, const std::wstring& text, RECT whole, const RECT& clip, COLORREF colour)
{
    const int saved = ::SaveDC(dc);
    ::IntersectClipRect(dc, clip.left, clip.top, clip.right, clip.bottom);
    ::SetTextColor(dc, colour);
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &whole, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    ::RestoreDC(dc, saved);
}

}  // namespace

CTextProgressCtrl& TheProgressBar()
{
    static CTextProgressCtrl bar;
    return bar;
}

bool CTextProgressCtrl::Attach(HWND control)
{
    window_ = control;
    return ::SetWindowSubclass(control, Proc, 1, reinterpret_cast<DWORD_PTR>(this)) != FALSE;
}

void CTextProgressCtrl::SetWindowText(const std::wstring& text) { ::SetWindowTextW(window_, text.c_str()); }

void CTextProgressCtrl::SetRange(int lower, int upper) { ::SendMessageW(window_, PBM_SETRANGE32, lower, upper); }

int CTextProgressCtrl::SetPos(int position)
{
    if (window_ == nullptr)
        return -1;
    return static_cast<int>(::SendMessageW(window_, PBM_SETPOS, static_cast<WPARAM>(position), 0));
}

LRESULT CALLBACK CTextProgressCtrl::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                         DWORD_PTR self)
{
    if (message == WM_NCDESTROY)
        ::RemoveWindowSubclass(window, Proc, 1);
    return reinterpret_cast<CTextProgressCtrl*>(self)->Handle(message, wParam, lParam);
}

LRESULT CTextProgressCtrl::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SETTEXT: {
        // The control stores the text too, so reading its window text still works; a repeated
        // caption causes no repaint.
        const LRESULT result = ::DefSubclassProc(window_, message, wParam, lParam);
        const auto* text = reinterpret_cast<const wchar_t*>(lParam);
        const std::wstring now = text != nullptr ? text : L"";
        if (now != caption_) {
            caption_ = now;
            ::InvalidateRect(window_, nullptr, FALSE);
        }
        return result;
    }
    case PBM_SETRANGE32:
        lower_ = static_cast<int>(wParam);
        upper_ = static_cast<int>(lParam);
        return 0;
    case PBM_SETRANGE:
        lower_ = LOWORD(lParam);
        upper_ = HIWORD(lParam);
        return 0;
    case PBM_GETRANGE: {
        if (auto* range = reinterpret_cast<PBRANGE*>(lParam))
            *range = PBRANGE{lower_, upper_};
        return wParam != 0 ? lower_ : upper_;
    }
    case PBM_SETPOS: {
        const int previous = position_;
        position_ = static_cast<int>(wParam);
        RECT client{};
        ::GetClientRect(window_, &client);
        const int width = FilledWidth(client.right - client.left, position_, lower_, upper_);
        // An empty range cannot be drawn: the redraw paints nothing.
        if (width != barWidth_ || width < 0) {
            barWidth_ = width;
            ::RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        }
        return previous;
    }
    case PBM_GETPOS:
        return position_;
    case PBM_SETSTEP: {
        const int previous = step_;
        step_ = static_cast<int>(wParam);
        return previous;
    }
    case WM_ERASEBKGND:
        return TRUE;  // the paint covers every pixel
    case WM_SIZE: {
        const LRESULT result = ::DefSubclassProc(window_, message, wParam, lParam);
        // Forgets the width, so the next PBM_SETPOS redraws whatever width it computes.
        barWidth_ = -1;
        return result;
    }
    case WM_PAINT:
        Paint();
        return 0;
    default:
        return ::DefSubclassProc(window_, message, wParam, lParam);
    }
}

void CTextProgressCtrl::Paint()
{
    PAINTSTRUCT ps{};
    // Begun and ended even for an empty range, or Windows would keep sending WM_PAINT for the same
    // area.
    HDC target = ::BeginPaint(window_, &ps);
    if (lower_ < upper_) {
        // Converted before subtracting, so extreme ranges cannot overflow an int. Position 50 in
        // 0..200 gives 0.25, or 75 pixels of a 300-pixel bar.
        const double fraction = (static_cast<double>(position_) - lower_) / (static_cast<double>(upper_) - lower_);
        RECT client{};
        ::GetClientRect(window_, &client);
        // Its scope ends before EndPaint, while the target DC is still valid for the copy.
        CMemDC memory(target);
        HDC dc = memory.get();
        RECT left = client;
        left.right = left.left + static_cast<int>((client.right - client.left) * fraction);
        RECT right = client;
        right.left = left.right;
        Fill(dc, left, barColour_);
        Fill(dc, right, backgroundColour_);
        if (showText_) {
            const std::wstring text = ProgressText(caption_, ProgressPercent(position_, lower_, upper_));
            HGDIOBJ oldFont = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(::GetParent(window_), WM_GETFONT, 0, 0)));
            ::SetBkMode(dc, TRANSPARENT);
            DrawClipped(dc, text, client, left, textColourOnBar_);
            DrawClipped(dc, text, client, right, textColourOnBackground_);
            ::SelectObject(dc, oldFont);
        }
    }
    ::EndPaint(window_, &ps);
}

}  // namespace qmtools
