// The panel choice a user types: --device values (one per line) and --wait's
// seconds (the last line), matched against a fixed set of panels.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "panelselect.h"

using namespace qmtools;

// Cuts the input into lines and gives each line to both parsers, then runs the selection with the
// selectors that parsed. Results are ignored; only crashes and sanitizer reports count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<DeviceSelector> selectors;
    std::string error;
    std::size_t start = 0;
    // The <= lets empty input, or the empty piece after a final newline, through as one empty
    // line.
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (auto selector = ParseDeviceSelector(line, error))
            selectors.push_back(*selector);
        (void)ParseWaitSeconds(line, error);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Two entries share "SAME", so a selector can match more than one panel.
    const std::vector<PanelEntry> found = {{"1-4.2", "A1B2C3", {}, true, {}},
                                           {"1-1", "SAME", {}, true, {}},
                                           {"1-2", "SAME", {}, false, "busy"}};
    std::vector<PanelEntry> chosen;
    std::string message;
    // The second pass selects all panels and gives no selectors.
    for (bool all : {false, true})
        (void)SelectPanels(found, all ? std::vector<DeviceSelector>{} : selectors, all, chosen, message);
    return 0;
}
