#pragma once
// Conversion of wide text into a named code page by the host's own
// converter: iconv on POSIX (codepage_iconv.cpp), the Windows API on
// Windows (codepage_win.cpp).
#include <optional>
#include <string>
#include <string_view>

namespace qmtools {

// Who knows the code page names, for messages ("iconv", "Windows").
extern const char* const kCodePageConverter;
// What --code-page takes, for the help text.
extern const char* const kCodePageNameHelp;

// True when the converter knows the name.
bool CodePageKnown(const std::string& name);
// The text in the code page, without terminator; nullopt when the name is
// unknown or a character has no form in that code page.
std::optional<std::string> EncodeText(std::wstring_view text, const std::string& name);

}  // namespace qmtools
