#pragma once
// Which of the attached panels a run talks to: a production line flashes
// several at once, picked by port path or serial number, and never guesses
// when more than one could be meant.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usbtransport.h"

namespace qmtools {

// One attached panel, real or simulated.
struct PanelEntry {
    std::string port;    // "1-4.2" (sysfs name) or "sim-N"
    std::string serial;  // may be empty
    UsbId id;
    bool opens = false;
    std::string problem;  // why it does not open
};

// A --device value: a port path ("1-4.2": bus, "-", ports joined by ".") or
// a serial number (printable ASCII without spaces, at most 126 characters).
struct DeviceSelector {
    enum class Kind { Port, Serial } kind = Kind::Serial;
    std::string text;
};
std::optional<DeviceSelector> ParseDeviceSelector(std::string_view text, std::string& error);
// "--wait=SECONDS": 0 to 86400.
std::optional<int> ParseWaitSeconds(std::string_view text, std::string& error);

enum class Selection {
    Chosen,     // chosen holds the panels, in the order given (or listed)
    NoneFound,  // --all, or --device given, and nothing matches
    Ambiguous,  // more than one panel could be meant
    Repeated,   // one panel named twice
};

// Picks the panels: every one (all), the ones named, or, with neither, the
// only one listed (none listed: chosen stays empty and the caller takes the
// first panel that opens). message says what went wrong, listing candidates.
Selection SelectPanels(const std::vector<PanelEntry>& found, const std::vector<DeviceSelector>& devices, bool all,
                       std::vector<PanelEntry>& chosen, std::string& message);

// "1-4.2 serial ABC (04b4:1004)" for messages.
std::string DescribePanel(const PanelEntry& panel);

}  // namespace qmtools
