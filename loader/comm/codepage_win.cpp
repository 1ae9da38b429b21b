/*
 * Resolves a code page name to a Windows number and encodes wide text with WideCharToMultiByte.
 * Both public functions go through the same lookup, so a name reported as known is one the encoder
 * accepts. Encoding measures first, then fills a buffer of that size, and gives nullopt rather
 * than text with replaced characters.
 */
#include "codepage.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qmtools {

const char* const kCodePageConverter = "Windows";
const char* const kCodePageNameHelp = "a Windows code page: CP936, 65001, UTF-8, GBK...";

namespace {

// The iconv names a user of the Linux build would give, as Windows code page numbers.
struct NamedCodePage {
    const char* name;
    UINT number;
};
// Names must be in upper case here, because Resolve compares them with the upper-cased input.
constexpr NamedCodePage kNamed[] = {
    {"UTF-8", CP_UTF8},       {"UTF8", CP_UTF8},         {"GBK", 936},         {"GB2312", 936},
    {"GB18030", 54936},       {"BIG5", 950},             {"BIG-5", 950},       {"SHIFT_JIS", 932},
    {"SJIS", 932},            {"EUC-KR", 949},           {"UHC", 949},         {"ASCII", 20127},
    {"US-ASCII", 20127},      {"LATIN1", 28591},         {"KOI8-R", 20866},    {"EUC-JP", 20932},
};

std::string Upper(std::string text)
{
    // toupper is undefined for negative values, hence the unsigned char parameter.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// True only when the whole text is one decimal number that fits: "936" passes, "936X", "-1" and an
// empty string don't.
bool Number(std::string_view digits, UINT& out)
{
    if (digits.empty())
        return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
}

// "CP936", "936", "WINDOWS-1252", "ISO-8859-5", or one of the names above.
std::optional<UINT> Resolve(const std::string& name)
{
    const std::string upper = Upper(name);
    for (const auto& n : kNamed)
        if (upper == n.name)
            return n.number;
    UINT number = 0;
    // The empty prefix comes last and takes a bare number. A prefix whose rest isn't a number
    // falls through to the next one.
    for (std::string_view prefix : {"CP", "WINDOWS-", "IBM", ""})
        if (std::string_view(upper).starts_with(prefix) && Number(std::string_view(upper).substr(prefix.size()), number))
            return IsValidCodePage(number) ? std::optional(number) : std::nullopt;
    // Part 5 becomes 28590 + 5 = 28595, if the system has that code page.
    if (std::string_view(upper).starts_with("ISO-8859-") && Number(std::string_view(upper).substr(9), number) &&
        number >= 1 && number <= 16)
        return IsValidCodePage(28590 + number) ? std::optional<UINT>(28590 + number) : std::nullopt;
    return std::nullopt;
}

}  // namespace

bool CodePageKnown(const std::string& name) { return Resolve(name).has_value(); }

std::optional<std::string> EncodeText(std::wstring_view text, const std::string& name)
{
    const std::optional<UINT> codePage = Resolve(name);
    if (!codePage)
        return std::nullopt;
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
    if (text.empty())
        return std::string();
    // UTF-8 and GB18030 take no default character: they refuse what they
    // cannot encode (a lone surrogate). The others report a substitution.
    const bool unicode = *codePage == CP_UTF8 || *codePage == 54936;
    // Without WC_NO_BEST_FIT_CHARS a look-alike character could be written without setting the
    // substitution flag.
    const DWORD flags = unicode ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL substituted = FALSE;
    BOOL* usedDefault = unicode ? nullptr : &substituted;
    const int length = static_cast<int>(text.size());
    // An output size of 0 asks only for the byte count; the length is explicit, so no terminator
    // is counted.
    const int need = WideCharToMultiByte(*codePage, flags, text.data(), length, nullptr, 0, nullptr, usedDefault);
    if (need <= 0 || substituted)
        return std::nullopt;
    std::string out(static_cast<std::size_t>(need), '\0');
    if (WideCharToMultiByte(*codePage, flags, text.data(), length, out.data(), need, nullptr, usedDefault) != need ||
        substituted)
        return std::nullopt;
    return out;
}

}  // namespace qmtools
