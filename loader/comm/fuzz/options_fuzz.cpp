// The text options a user types: the fault list of --simulate, --usb-id and
// the wire code page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "linkoptions.h"

using namespace qmtools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    (void)ParseSimFaults(text, error);
    UsbId id;
    (void)ParseUsbId(text, id);
    std::vector<std::string> args = {"prog", "--simulate=" + text, "--usb-id", text};
    LinkOptions options;
    (void)TakeLinkOptions(args, options, error);
    (void)ToWireText(Utf8ToWide(text));
    (void)WideToUtf8(Utf8ToWide(text));
    return 0;
}
