/*
 * Decides which attached panels a run uses, from a listing and the --device texts.
 * ParseDeviceSelector first sorts each text into port path or serial number; SelectPanels then
 * compares the selectors with the listing and returns either copies of the chosen entries or a
 * message. A choice that could mean several panels is refused, not settled by their order. Nothing
 * is kept between calls.
 */
#include "panelselect.h"

#include <cstdio>

namespace qmtools {

namespace {

bool Digits(std::string_view text, std::size_t most)
{
    if (text.empty() || text.size() > most)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// "1-4.2" is split at the dash, then the ports are read dot by dot: "4" at depth 1, "2" at depth
// 2, and no dot is left. An empty piece fails, so "1-" and "1-4." are not port paths.
bool IsPortPath(std::string_view text)
{
    const auto dash = text.find('-');
    if (dash == std::string_view::npos || !Digits(text.substr(0, dash), 3))
        return false;
    std::string_view ports = text.substr(dash + 1);
    int depth = 0;
    while (true) {
        const auto dot = ports.find('.');
        if (!Digits(ports.substr(0, dot), 3) || ++depth > 7)  // USB allows 7 tiers
            return false;
        if (dot == std::string_view::npos)
            return true;
        ports = ports.substr(dot + 1);
    }
}

// A serial selector is compared with ports too: "sim-1" has no digits before its dash, so it is
// parsed as a serial and could not match its port otherwise.
bool Matches(const PanelEntry& panel, const DeviceSelector& selector)
{
    return selector.kind == DeviceSelector::Kind::Port ? panel.port == selector.text
                                                       : panel.serial == selector.text || panel.port == selector.text;
}

std::string List(const std::vector<const PanelEntry*>& panels)
{
    std::string out;
    for (const PanelEntry* p : panels)
        out += "\n  " + DescribePanel(*p);
    return out;
}

}  // namespace

std::optional<DeviceSelector> ParseDeviceSelector(std::string_view text, std::string& error)
{
    if (IsPortPath(text))
        return DeviceSelector{DeviceSelector::Kind::Port, std::string(text)};
    bool printable = !text.empty() && text.size() <= 126;
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned, so UTF-8
    // text beyond ASCII is refused.
    for (char c : text)
        printable = printable && c > 0x20 && c < 0x7F;
    if (!printable) {
        error = "--device \"" + std::string(text) +
                "\" is neither a port path (as 1-4.2) nor a serial number (printable, no spaces, at most 126 characters)";
        return std::nullopt;
    }
    return DeviceSelector{DeviceSelector::Kind::Serial, std::string(text)};
}

std::optional<int> ParseWaitSeconds(std::string_view text, std::string& error)
{
    // Digits must run first: it leaves std::stoi one to five digits, at most 99999, so the
    // conversion can neither throw nor overflow.
    if (!Digits(text, 5) || std::stoi(std::string(text)) > 86400) {
        error = "--wait=\"" + std::string(text) + "\" is not a number of seconds from 0 to 86400";
        return std::nullopt;
    }
    return std::stoi(std::string(text));
}

Selection SelectPanels(const std::vector<PanelEntry>& found, const std::vector<DeviceSelector>& devices, bool all,
                       std::vector<PanelEntry>& chosen, std::string& message)
{
    // chosen must not be the same vector as found, which this would empty. The pointers collected
    // below refer into found.
    chosen.clear();
    std::vector<const PanelEntry*> everyone;
    for (const PanelEntry& p : found)
        everyone.push_back(&p);
    if (devices.empty()) {
        if (all && found.empty()) {
            message = "no panel is attached";
            return Selection::NoneFound;
        }
        if (!all && found.size() > 1) {
            message = "several panels are attached; choose with --device PORT|SERIAL, or take them all with --all:" +
                      List(everyone);
            return Selection::Ambiguous;
        }
        chosen = found;
        return Selection::Chosen;
    }
    for (const DeviceSelector& selector : devices) {
        std::vector<const PanelEntry*> matches;
        for (const PanelEntry& p : found)
            if (Matches(p, selector))
                matches.push_back(&p);
        if (matches.empty()) {
            message = "--device " + selector.text + " matches no attached panel" +
                      (found.empty() ? std::string(" (none is attached)") : ":" + List(everyone));
            chosen.clear();
            return Selection::NoneFound;
        }
        if (matches.size() > 1) {
            message = "--device " + selector.text + " matches several panels; name one by its port:" + List(matches);
            chosen.clear();
            return Selection::Ambiguous;
        }
        // Compared by port, because two panels may carry the same serial. Like the other failures
        // in this loop, a repeat drops the panels already picked, so the caller never gets a
        // partial choice.
        for (const PanelEntry& already : chosen) {
            if (already.port == matches[0]->port) {
                message = "--device " + selector.text + " names the panel at " + already.port + " a second time";
                chosen.clear();
                return Selection::Repeated;
            }
        }
        chosen.push_back(*matches[0]);
    }
    return Selection::Chosen;
}

std::string DescribePanel(const PanelEntry& panel)
{
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", panel.id.vendor, panel.id.product);
    return panel.port + " serial " + (panel.serial.empty() ? std::string("-") : panel.serial) + " (" + id + ")";
}

}  // namespace qmtools
