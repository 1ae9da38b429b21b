#pragma once
// Link options shared by qmtools-cli and the desktop program.
//
// How a program uses this (once, at start-up, before any link exists):
//
//     std::vector<std::string> args(argv, argv + argc);
//     LinkOptions options;
//     std::string error;
//     if (!TakeLinkOptions(args, options, error)) { show error; exit 2; }
//     // args now holds what is left (program name first), in order.
//     options.trace = ...;             // optional: one line per frame
//     LinkSetup setup = ApplyLinkOptions(options);
//     tool.OpenLink(CCommManager::CreateComm(config, setup.transports));
//
// Every link made with setup.transports talks to the chosen panel (a real one
// through libusb with options.usbId, or the shared simulated panel), and text
// on the wire uses options.codePage. Protocol code does not change. The desktop program can make a simulated download slow
// enough to watch with "--simulate=delay=20" (20 ms per packet).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "panelselect.h"
#include "simpanel.h"
#include "usbtransport.h"
#include "wiretext.h"

namespace qmtools {

struct LinkOptions {
    UsbId usbId = kDefaultPanelUsbId;
    bool simulate = false;
    SimOptions sim;
    std::string codePage = kDefaultWireCodePage;
    // Receives one line per frame sent or received (hex, direction, length),
    // and one per reply that did not come. Null: no trace. May be called from
    // any downloading thread.
    std::function<void(const std::string&)> trace;
};

// "VVVV:PPPP", four hex digits each (case-insensitive).
bool ParseUsbId(std::string_view text, UsbId& id);
std::string FormatUsbId(const UsbId& id);

// Applies QMTOOLS_USB_ID, then takes these options out of args (args[0] is the
// program name and stays):
//   --usb-id VVVV:PPPP | --usb-id=VVVV:PPPP
//   --simulate | --simulate=FAULTS
//   --code-page NAME | --code-page=NAME
// Other arguments stay, in order. False with a message on a bad value.
bool TakeLinkOptions(std::vector<std::string>& args, LinkOptions& options, std::string& error);

// Help text for the options above, including the fault list syntax.
std::string LinkOptionsHelp();

// The value of option `name` at args[i], given as "--name=value" or as
// "--name value" (i then moves to the value): 1, 0 when args[i] is not the
// option, -1 when its value is missing.
int OptionValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name, std::string& value);

// Where a program's links go.
struct LinkSetup {
    UsbTransportFactory transports;          // a transport for each new link, to the first panel that opens
    std::shared_ptr<CSimulatedPanel> panel;  // the (first) simulated panel, when simulating
    std::vector<std::shared_ptr<CSimulatedPanel>> panels;  // every simulated panel
    // The attached panels with the id, in port order; false (error says why)
    // when the bus cannot be listed.
    std::function<bool(std::vector<PanelEntry>& found, std::string& error)> list;
    // Transports to one listed panel.
    std::function<UsbTransportFactory(const PanelEntry& panel)> transportsTo;
    // Pauses between two listings while waiting for panels: up to the time
    // given, less when a panel with the id arrives (libusb hotplug).
    std::function<void(unsigned milliseconds)> pause;
};

// Sets the process's wire code page and makes the transports the options ask for.
LinkSetup ApplyLinkOptions(const LinkOptions& options);

// A transport that reports every frame of another one to a trace sink.
std::unique_ptr<CUsbTransport> MakeTracingTransport(std::unique_ptr<CUsbTransport> inner,
                                                    std::function<void(const std::string&)> sink);
// Formats one trace line, e.g. "> 8 bytes: 01 5A 61 72 76 69 6B 4D".
std::string TraceLine(char direction, const std::uint8_t* data, int length);

}  // namespace qmtools
