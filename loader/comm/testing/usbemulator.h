#pragma once
// Panels on an emulated USB bus, for tests and benchmarks of the real libusb
// path: each panel is a umockdev testbed device (sysfs node and device node
// under /dev/bus/usb) whose usbdevfs requests are answered here, with the
// simulated panel's logic behind its bulk endpoints. libusb, in this process
// or in a child, sees a panel as it would on a cable.
//
// The process must run under umockdev-wrapper (the preload library redirects
// /sys and /dev to the testbed); children inherit the testbed. Handlers run
// on umockdev's own thread, so every panel's state is locked.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simpanel.h"
#include "usbtransport.h"

struct _UMockdevTestbed;
struct _UMockdevIoctlClient;

namespace qmtools {

class CEmulatedUsbBus {
public:
    struct PanelSetup {
        std::string port = "1-1";  // sysfs name: bus, then the port chain ("1-4.2")
        std::string serial;        // the sysfs "serial" attribute; empty: the simulated panel's
        UsbId id = kDefaultPanelUsbId;
        SimOptions sim;
    };

    // True when the preload library is in place; otherwise why not.
    static bool Available(std::string& why);

    CEmulatedUsbBus();
    ~CEmulatedUsbBus();
    CEmulatedUsbBus(const CEmulatedUsbBus&) = delete;
    CEmulatedUsbBus& operator=(const CEmulatedUsbBus&) = delete;

    // Plugs a panel in (and the hubs its port path needs). Returns the panel's logic.
    std::shared_ptr<CSimulatedPanel> Plug(const PanelSetup& setup);
    // Takes the panel off the bus: it disappears from sysfs and /dev, and every
    // request on a still open node fails as after a real unplug (ENODEV).
    void Unplug(const std::string& port);
    std::string DevNode(const std::string& port) const;
    std::string SysPath(const std::string& port) const;
    // Bulk OUT transfers as they reached the panel (the first 64).
    std::vector<std::vector<std::uint8_t>> OutTransfers(const std::string& port) const;
    // The testbed's root folder (its /dev and /sys live under it).
    std::string Root() const;

    struct Panel;  // one emulated device's state

private:
    std::string AddDevice(const std::string& name, const std::string& parent, const std::vector<std::uint8_t>& descriptors,
                          const std::string& serial, const UsbId& id);

    _UMockdevTestbed* testbed_ = nullptr;
    int nextAddress_ = 2;
    std::map<std::string, std::string> hubs_;  // port -> sys path
    std::map<std::string, std::unique_ptr<Panel>> panels_;
};

}  // namespace qmtools
