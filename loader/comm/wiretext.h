#pragma once
// Text conversions. The panel expects text in the PC's OEM code page; a
// Chinese Windows PC uses code page 936 (GBK), which is our default wire code
// page. Any encoding name the host's converter knows may be chosen instead
// (--code-page): iconv's on Linux, Windows' code pages on Windows.
#include <optional>
#include <string>
#include <string_view>

namespace qmtools {

inline constexpr const char* kDefaultWireCodePage = "CP936";

// Process-wide wire code page; set once at start-up. Returns false (and keeps
// the current one) when the converter does not know the name.
bool SetWireCodePage(const std::string& iconvName);
std::string WireCodePage();

// Wide text to the wire code page, without terminator; nullopt when a
// character has no form in that code page.
std::optional<std::string> ToWireText(std::wstring_view text);
std::optional<std::string> ToWireText(std::wstring_view text, const std::string& codePage);

// UTF-8 <-> wide (UTF-32 on Linux, UTF-16 on Windows). Invalid input becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

}  // namespace qmtools
