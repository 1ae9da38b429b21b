/*
 * Encodes wide text in two steps, first to UTF-8 and then through iconv to the named code page. A
 * small owner class keeps the conversion descriptor open just for one call.
 */
#include "codepage.h"

#include <iconv.h>

#include "wiretext.h"

namespace qmtools {

const char* const kCodePageConverter = "iconv";
const char* const kCodePageNameHelp = "an iconv name";

namespace {

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~IconvHandle()
    {
        // A failed iconv_open gives -1, which must not reach iconv_close.
        if (ok())
            iconv_close(cd_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

}  // namespace

bool CodePageKnown(const std::string& name) { return IconvHandle(name.c_str(), "UTF-8").ok(); }

std::optional<std::string> EncodeText(std::wstring_view text, const std::string& name)
{
    std::string utf8 = WideToUtf8(text);
    IconvHandle cd(name.c_str(), "UTF-8");
    if (!cd.ok())
        return std::nullopt;
    // Room for four bytes per UTF-8 byte plus 16 for shift sequences; too little room would make
    // iconv fail.
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = utf8.data();
    std::size_t inLeft = utf8.size();
    char* o = out.data();
    std::size_t outLeft = out.size();
    if (iconv(cd.get(), &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1))
        return std::nullopt;  // a character without a form in the code page
    // The null input writes the bytes that return a stateful encoding to its initial state.
    if (iconv(cd.get(), nullptr, nullptr, &o, &outLeft) == static_cast<std::size_t>(-1))
        return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace qmtools
