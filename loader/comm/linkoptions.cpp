/*
 * Turns the link arguments of a command line, plus one environment variable, into callables that
 * list panels, wait for them and make transports. TakeLinkOptions fills a LinkOptions and leaves
 * the arguments it does not know; ApplyLinkOptions then makes a LinkSetup from that record, backed
 * either by shared simulated panels or by libusb. The callables hold copies or shared pointers, so
 * they do not depend on the options record afterwards. With a trace sink set, the transport
 * factories are wrapped so that their transports report frames to it.
 */
#include "linkoptions.h"

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "codepage.h"
#include "libusbtransport.h"

namespace qmtools {

namespace {

// Shifts in four bits per digit, most significant first: "04b4" goes through 0x0, 0x04 and 0x04b
// to 0x04b4. Exactly four digits always fit 16 bits, so the final cast loses nothing. value is
// written only on success.
bool HexDigits(std::string_view text, std::uint16_t& value)
{
    if (text.size() != 4)
        return false;
    unsigned v = 0;
    for (char c : text) {
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

// Passes each call on first and reports afterwards, so a line shows the outcome and not the
// attempt. Results go back to the caller unchanged, and opening a pipe is reported only when it
// fails.
class TracingTransport : public CForwardingTransport {
public:
    TracingTransport(std::unique_ptr<CUsbTransport> inner, std::function<void(const std::string&)> sink)
        : CForwardingTransport(std::move(inner)), sink_(std::move(sink))
    {
    }
    bool OpenPipe(UsbPipe pipe) override
    {
        const bool ok = CForwardingTransport::OpenPipe(pipe);
        if (!ok)
            sink_(std::string("! cannot open ") + (pipe == UsbPipe::Out ? "PIPE1 (bulk OUT)" : "PIPE0 (bulk IN)"));
        return ok;
    }
    bool Send(const std::uint8_t* data, int length, unsigned timeoutMs) override
    {
        const bool ok = CForwardingTransport::Send(data, length, timeoutMs);
        sink_(TraceLine('>', data, length) + (ok ? "" : "  (not taken in time)"));
        return ok;
    }
    UsbRecv Receive(std::uint8_t* buffer, int capacity, int& received, unsigned timeoutMs) override
    {
        const UsbRecv result = CForwardingTransport::Receive(buffer, capacity, received, timeoutMs);
        // buffer and received are read only after Data; the other outcomes get a line without
        // bytes.
        if (result == UsbRecv::Data)
            sink_(TraceLine('<', buffer, received));
        else
            sink_(result == UsbRecv::Timeout ? "< no reply within " + std::to_string(timeoutMs) + " ms"
                                             : std::string("< transfer error"));
        return result;
    }

private:
    std::function<void(const std::string&)> sink_;
};

}  // namespace

// id changes only when both halves parse. A second colon fails too: in "04b4:1004:1" the part
// after the first colon has six characters, not four.
bool ParseUsbId(std::string_view text, UsbId& id)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    UsbId parsed;
    if (!HexDigits(text.substr(0, colon), parsed.vendor) || !HexDigits(text.substr(colon + 1), parsed.product))
        return false;
    id = parsed;
    return true;
}

std::string FormatUsbId(const UsbId& id)
{
    // Four digits, a colon, four digits and the terminating zero fill the ten characters exactly.
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", id.vendor, id.product);
    return text;
}

int OptionValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name, std::string& value)
{
    const std::string& arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size())
            return -1;
        // Takes the next argument whatever it looks like, even one that starts with dashes. i ends
        // on the value, so the increment of the caller's loop steps past both.
        value = args[++i];
        return 1;
    }
    // With "=" in the prefix, "--usb-idx" is not mistaken for "--usb-id". "--usb-id=" counts as
    // given, with an empty value.
    if (arg.starts_with(name + "=")) {
        value = arg.substr(name.size() + 1);
        return 1;
    }
    return 0;
}

bool TakeLinkOptions(std::vector<std::string>& args, LinkOptions& options, std::string& error)
{
    // Read first so that a later --usb-id overwrites it. An empty variable counts as unset, but a
    // malformed one fails the call even if the command line has a good id.
    if (const char* env = std::getenv("QMTOOLS_USB_ID"); env != nullptr && *env != '\0') {
        if (!ParseUsbId(env, options.usbId)) {
            error = std::string("QMTOOLS_USB_ID=\"") + env + "\" is not VVVV:PPPP (hexadecimal vendor and product id)";
            return false;
        }
    }
    // args is replaced only at the end, so it stays whole on failure, while options may already
    // hold values taken before the bad one.
    std::vector<std::string> rest;
    if (!args.empty())
        rest.push_back(args[0]);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto valueOf = [&](const std::string& name, std::string& value) {
            const int r = OptionValue(args, i, name, value);
            if (r < 0)
                error = name + " needs a value";
            return r;
        };
        std::string value;
        if (int r = valueOf("--usb-id", value); r != 0) {
            if (r < 0)
                return false;
            if (!ParseUsbId(value, options.usbId)) {
                error = "--usb-id \"" + value + "\" is not VVVV:PPPP (hexadecimal vendor and product id)";
                return false;
            }
        } else if (int c = valueOf("--code-page", value); c != 0) {
            if (c < 0)
                return false;
            // Converts one letter as a probe, so that an unknown encoding is refused while the
            // arguments are read and not when text is sent.
            if (!ToWireText(L"x", value)) {
                error = "--code-page \"" + value + "\" is not an encoding that " + kCodePageConverter + " knows";
                return false;
            }
            options.codePage = value;
        } else if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg.starts_with("--simulate=")) {
            // 11 is the length of "--simulate=". The parsed faults replace earlier ones as a
            // whole, so the last list given counts; only the two fields copied below keep what the
            // caller had set.
            auto sim = ParseSimFaults(std::string_view(arg).substr(11), error);
            if (!sim)
                return false;
            sim->keepContentUpTo = options.sim.keepContentUpTo;
            sim->realTime = options.sim.realTime;
            options.sim = std::move(*sim);
            options.simulate = true;
        } else {
            rest.push_back(arg);
        }
    }
    args = std::move(rest);
    return true;
}

// The defaults shown come from the same constants that LinkOptions starts with, so the text
// follows a change to them.
std::string LinkOptionsHelp()
{
    return "Link options:\n"
           "  --usb-id VVVV:PPPP   USB vendor and product id of the panel (hexadecimal; default " +
           FormatUsbId(kDefaultPanelUsbId) +
           ").\n"
           "                       The environment variable QMTOOLS_USB_ID sets it too; the option wins.\n"
           "  --simulate[=FAULTS]  talk to a simulated panel instead of a USB device.\n"
           "  --code-page NAME     code page of text sent to the panel (" + std::string(kCodePageNameHelp) + "; default " +
           std::string(kDefaultWireCodePage) + ", the Chinese OEM code page).\n" + SimFaultsHelp();
}

namespace {

std::string SimulatedPort(std::size_t index) { return "sim-" + std::to_string(index + 1); }

// The panels are created once and shared by the callables, so repeated links to one port reach the
// same simulated object.
void SetUpSimulation(const LinkOptions& options, LinkSetup& setup)
{
    for (int i = 1; i <= options.sim.panels; ++i)
        setup.panels.push_back(std::make_shared<CSimulatedPanel>(options.sim, i));
    setup.panel = setup.panels.front();
    setup.transports = [panel = setup.panel] { return panel->Connect(); };
    setup.list = [panels = setup.panels, id = options.usbId,
                  unopenable = options.sim.unopenable](std::vector<PanelEntry>& found, std::string&) {
        for (std::size_t i = 0; i < panels.size(); ++i)
            found.push_back(PanelEntry{SimulatedPort(i), panels[i]->Serial(), id, !unopenable,
                                       unopenable ? UnopenablePanelProblem() : std::string()});
        return true;
    };
    setup.pause = [](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    setup.transportsTo = [panels = setup.panels](const PanelEntry& entry) -> UsbTransportFactory {
        for (std::size_t i = 0; i < panels.size(); ++i)
            if (SimulatedPort(i) == entry.port)
                return [panel = panels[i]] { return panel->Connect(); };
        // An unknown port gives an empty factory, not one for some other panel; test it before
        // calling.
        return nullptr;
    };
}

void SetUpLibusb(const LinkOptions& options, LinkSetup& setup)
{
    const UsbId id = options.usbId;
    setup.transports = [id] { return std::make_unique<CLibusbTransport>(id); };
    setup.list = [id](std::vector<PanelEntry>& found, std::string& error) {
        std::vector<UsbDeviceReport> reports;
        if (!ListUsbDevices(id, reports, error))
            return false;
        for (auto& r : reports)
            found.push_back(PanelEntry{std::move(r.port), std::move(r.serial), r.id, r.opens, std::move(r.problem)});
        return true;
    };
    // Made on first use: a program that never waits opens no hotplug context.
    setup.pause = [id, arrivals = std::shared_ptr<CUsbArrivals>()](unsigned ms) mutable {
        // The pointer lives in the mutable lambda, so later calls reuse the object. It is a
        // shared_ptr because std::function needs a copyable callable.
        if (!arrivals)
            arrivals = std::make_shared<CUsbArrivals>(id);
        arrivals->Wait(ms);
    };
    setup.transportsTo = [id](const PanelEntry& entry) -> UsbTransportFactory {
        // Copies the port, since entry is only a reference and the factory may be called after it
        // is gone.
        return [id, port = entry.port] { return std::make_unique<CLibusbTransport>(id, port); };
    };
}

UsbTransportFactory Traced(UsbTransportFactory inner, const std::function<void(const std::string&)>& sink)
{
    // An empty factory must stay empty: once wrapped it would look usable and fail only when
    // called.
    if (!inner)
        return nullptr;
    return [inner = std::move(inner), sink] { return MakeTracingTransport(inner(), sink); };
}

}  // namespace

LinkSetup ApplyLinkOptions(const LinkOptions& options)
{
    SetWireCodePage(options.codePage);
    LinkSetup setup;
    if (options.simulate)
        SetUpSimulation(options, setup);
    else
        SetUpLibusb(options, setup);
    if (options.trace) {
        setup.transports = Traced(std::move(setup.transports), options.trace);
        // transportsTo returns a factory and not a transport, so each factory it hands out is
        // wrapped in turn.
        setup.transportsTo = [inner = std::move(setup.transportsTo), sink = options.trace](const PanelEntry& entry) {
            return Traced(inner(entry), sink);
        };
    }
    return setup;
}

std::unique_ptr<CUsbTransport> MakeTracingTransport(std::unique_ptr<CUsbTransport> inner,
                                                    std::function<void(const std::string&)> sink)
{
    return std::make_unique<TracingTransport>(std::move(inner), std::move(sink));
}

std::string TraceLine(char direction, const std::uint8_t* data, int length)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    // Each byte takes three characters, a space and two digits; the 16 cover the start, such as
    // the ten of "> 8 bytes:".
    line.reserve(16 + static_cast<std::size_t>(length) * 3);
    line += direction;
    line += ' ';
    line += std::to_string(length);
    line += " bytes:";
    for (int i = 0; i < length; ++i) {
        line += ' ';
        // High half first: 0x5A gives 5 and then 10, printed as "5A".
        line += kHex[data[i] >> 4];
        line += kHex[data[i] & 15];
    }
    return line;
}

}  // namespace qmtools
