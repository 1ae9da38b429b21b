/*
 * Converts between wide text, UTF-8 and the code page used on the wire. The code page is one
 * setting for the whole process, guarded by a mutex; ToWireText without a code page takes a copy
 * of it for each call. The UTF-8 functions use no shared state and replace malformed input by
 * U+FFFD instead of failing.
 */
#include "wiretext.h"

#include <cerrno>
#include <mutex>

#include "codepage.h"

namespace qmtools {

namespace {

std::mutex codePageMutex;
// Returns a reference to the shared string, so callers must hold codePageMutex for as long as they
// use it.
std::string& CodePage()
{
    static std::string codePage = kDefaultWireCodePage;
    return codePage;
}

// Surrogates and values above U+10FFFF are no characters and become U+FFFD. U+20AC takes the
// three-byte branch: E2 82 AC.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One character: as it is with 32-bit wchar_t, as a surrogate pair beyond
// U+FFFF with 16-bit wchar_t (Windows).
void AppendWide(std::wstring& out, char32_t c)
{
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
        // U+1F600 leaves 0xF600: the upper ten bits give D83D, the lower ten DE00.
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (c >> 10));
        out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<wchar_t>(c);
    }
}

}  // namespace

// An unknown name returns false and leaves the current code page in force.
bool SetWireCodePage(const std::string& iconvName)
{
    if (!CodePageKnown(iconvName))
        return false;
    std::lock_guard lock(codePageMutex);
    CodePage() = iconvName;
    return true;
}

std::string WireCodePage()
{
    std::lock_guard lock(codePageMutex);
    return CodePage();
}

// The lock is already released when the conversion runs, so a change meanwhile affects only later
// calls.
std::optional<std::string> ToWireText(std::wstring_view text) { return ToWireText(text, WireCodePage()); }

std::optional<std::string> ToWireText(std::wstring_view text, const std::string& codePage)
{
    return EncodeText(text, codePage);
}

std::wstring Utf8ToWide(std::string_view text)
{
    std::wstring out;
    // Enough for any input: no sequence yields more wide characters than it has bytes.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t c = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            // A continuation byte without a lead byte, or a byte that cannot start a sequence.
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        if (i + extra >= text.size()) {  // cut short at the end
            // One replacement stands for all that is left: E2 82 at the end gives a single U+FFFD.
            out += static_cast<wchar_t>(0xFFFD);
            break;
        }
        bool good = true;
        for (int k = 1; k <= extra; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) {
                good = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        // Smallest value allowed for each number of extra bytes, which rejects overlong forms: C0
        // 80 decodes to 0, below 0x80.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (!good || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += static_cast<wchar_t>(0xFFFD);
            // Skips only the lead byte, so that valid text after it survives: E2 41 42 gives
            // U+FFFD, then "AB".
            ++i;
            continue;
        }
        AppendWide(out, c);
        i += 1 + extra;
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<char32_t>(text[i]);
        // UTF-16 (16-bit wchar_t): a high surrogate and a low one make one
        // character; a lone surrogate becomes U+FFFD in AppendUtf8.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace qmtools
