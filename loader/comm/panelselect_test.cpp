/*
 * Checks the parsing of --device and --wait values and the choice of panels, with hand-made
 * listings and no USB device. Most cases sit in tables whose text or name is printed on failure,
 * so a new rule usually needs just a new row. The selection tests build their selectors through
 * the real parser, so they also depend on how it tells ports from serials.
 */
#include "panelselect.h"

#include <gtest/gtest.h>

using namespace qmtools;

namespace {

// For valid texts only: value() throws std::bad_optional_access when the parser refuses one, which
// ends the test.
std::vector<DeviceSelector> Selectors(std::initializer_list<const char*> texts)
{
    std::vector<DeviceSelector> out;
    for (const char* t : texts) {
        std::string error;
        out.push_back(ParseDeviceSelector(t, error).value());
    }
    return out;
}

TEST(DeviceSelector, PortPathsSerialNumbersAndWhatIsNeither)
{
    struct Case {
        const char* text;
        bool ok;
        DeviceSelector::Kind kind;
    };
    // The kind of a refused text is left empty because it is not compared. The last row holds
    // UTF-8 letters, whose bytes lie outside printable ASCII.
    const Case cases[] = {
        {"1-4.2", true, DeviceSelector::Kind::Port},
        {"3-1", true, DeviceSelector::Kind::Port},
        {"1-1.2.3.4.5.6.7", true, DeviceSelector::Kind::Port},
        {"1-1.2.3.4.5.6.7.8", true, DeviceSelector::Kind::Serial},  // deeper than USB goes: a serial then
        {"1-", true, DeviceSelector::Kind::Serial},
        {"A1B2C3", true, DeviceSelector::Kind::Serial},
        {"", false, {}},
        {"two words", false, {}},
        {"tab\there", false, {}},
        {"\xc3\xa9t\xc3\xa9", false, {}},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto selector = ParseDeviceSelector(c.text, error);
        EXPECT_EQ(selector.has_value(), c.ok) << c.text;
        if (selector) {
            EXPECT_EQ(selector->kind, c.kind) << c.text;
        } else {
            EXPECT_NE(error.find("neither a port path"), std::string::npos) << c.text;
        }
    }
    std::string error;
    // One character more than the 126 allowed.
    EXPECT_FALSE(ParseDeviceSelector(std::string(127, 'x'), error));
}

TEST(WaitSeconds, ZeroToOneDay)
{
    std::string error;
    EXPECT_EQ(ParseWaitSeconds("0", error), 0);
    EXPECT_EQ(ParseWaitSeconds("86400", error), 86400);
    // The rows fail at different checks: "86401" has five digits but is out of range,
    // "99999999999" is stopped by its digit count before any conversion, and the others are empty
    // or hold a character that is not a digit.
    for (const char* bad : {"", "-1", "86401", "1.5", "99999999999", "x"})
        EXPECT_FALSE(ParseWaitSeconds(bad, error)) << bad;
}

TEST(SelectPanels, NamedAllOrTheOnlyOneAndNeverAGuess)
{
    const std::vector<PanelEntry> two = {{"1-1", "AAA", {}, true, {}}, {"1-2", "BBB", {}, true, {}}};
    const std::vector<PanelEntry> twins = {{"1-1", "SAME", {}, true, {}}, {"1-2", "SAME", {}, true, {}}};
    struct Case {
        const char* name;
        std::vector<PanelEntry> found;
        std::vector<DeviceSelector> devices;
        bool all;
        Selection result;
        std::vector<std::string> ports;
    };
    // "BBB" before "1-1" shows that the result follows the selectors and not the listing. In
    // "given twice" one panel is named once by port and once by serial.
    const Case cases[] = {
        {"only one", {two[0]}, {}, false, Selection::Chosen, {"1-1"}},
        {"none listed", {}, {}, false, Selection::Chosen, {}},
        {"two, no choice", two, {}, false, Selection::Ambiguous, {}},
        {"all", two, {}, true, Selection::Chosen, {"1-1", "1-2"}},
        {"all of none", {}, {}, true, Selection::NoneFound, {}},
        {"by serial, in the order given", two, Selectors({"BBB", "1-1"}), false, Selection::Chosen, {"1-2", "1-1"}},
        {"no match", two, Selectors({"1-9"}), false, Selection::NoneFound, {}},
        {"twin serials", twins, Selectors({"SAME"}), false, Selection::Ambiguous, {}},
        {"twin by port", twins, Selectors({"1-2"}), false, Selection::Chosen, {"1-2"}},
        {"given twice", two, Selectors({"1-1", "AAA"}), false, Selection::Repeated, {}},
    };
    for (const auto& c : cases) {
        std::vector<PanelEntry> chosen;
        std::string message;
        EXPECT_EQ(SelectPanels(c.found, c.devices, c.all, chosen, message), c.result) << c.name;
        std::vector<std::string> ports;
        for (const auto& p : chosen)
            ports.push_back(p.port);
        // Checked for failures too: "given twice" has already picked 1-1 when it fails, so an
        // empty list here proves that the pick was dropped.
        EXPECT_EQ(ports, c.ports) << c.name;
        if (c.result != Selection::Chosen) {
            EXPECT_FALSE(message.empty()) << c.name;
        }
    }
}

TEST(SelectPanels, AnAmbiguousChoiceListsTheCandidates)
{
    const std::vector<PanelEntry> twins = {{"1-1", "SAME", {0x04b4, 0x1004}, true, {}},
                                           {"1-2", "SAME", {0x04b4, 0x1004}, true, {}}};
    std::vector<PanelEntry> chosen;
    std::string message;
    SelectPanels(twins, Selectors({"SAME"}), false, chosen, message);
    // Pins the exact layout: one indented line per candidate, in listing order, with the ids in
    // lower case and padded to four digits.
    EXPECT_NE(message.find("\n  1-1 serial SAME (04b4:1004)\n  1-2 serial SAME (04b4:1004)"), std::string::npos)
        << message;
}

}  // namespace
