#pragma once
// The panel on a real USB cable, through libusb-1.0.
#include <memory>
#include <string>
#include <vector>

#include "usbtransport.h"

namespace qmtools {

// What stands in for the Windows driver's services:
// - the device-interface search becomes a search by vendor and product id; the
//   first matching device that opens (and whose interface with a bulk OUT and a
//   bulk IN endpoint can be claimed) is the panel, or the one at a given port;
// - the control request 0x220004 sent before each pipe is opened becomes a
//   CLEAR_FEATURE(ENDPOINT_HALT) of that pipe's endpoint (libusb_clear_halt),
//   which resets the endpoint on both sides; its result is ignored, as before;
// - the queue purge before each write: libusb keeps no host-side queue, so the
//   only stale data can be a reply the panel still holds for a read that timed
//   out. The link drains the IN endpoint (short reads) before its next write,
//   and only then, so a healthy transfer pays nothing for it.
class CLibusbTransport : public CUsbTransport {
public:
    // port: the sysfs name of the panel's port ("1-4.2"); empty: the first that opens.
    explicit CLibusbTransport(UsbId id, std::string port = {});
    ~CLibusbTransport() override;
    CLibusbTransport(const CLibusbTransport&) = delete;
    CLibusbTransport& operator=(const CLibusbTransport&) = delete;

    bool OpenPipe(UsbPipe pipe) override;
    void ClosePipe(UsbPipe pipe) override;
    bool IsPipeOpen(UsbPipe pipe) const override;
    void DropStaleReplies() override;
    bool Send(const std::uint8_t* data, int length, unsigned timeoutMs) override;
    UsbRecv Receive(std::uint8_t* buffer, int capacity, int& received, unsigned timeoutMs) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One matching device as seen by "qmtools-cli devices".
struct UsbDeviceReport {
    int bus = 0;
    int address = 0;
    std::string port;        // e.g. "1-4.2"
    std::string serial;      // from sysfs; empty when the device has none
    UsbId id;
    bool opens = false;
    std::string problem;     // why it does not open, with what to do about it
};
// Every attached device with the id, in port order; one that vanishes while it
// is being listed is left out. False when libusb itself is unusable (error says why).
bool ListUsbDevices(const UsbId& id, std::vector<UsbDeviceReport>& out, std::string& error);

// Waits for devices with the id to arrive: returns early when libusb reports
// one (hotplug, where libusb has it), otherwise after the time given.
class CUsbArrivals {
public:
    explicit CUsbArrivals(UsbId id);
    ~CUsbArrivals();
    CUsbArrivals(const CUsbArrivals&) = delete;
    CUsbArrivals& operator=(const CUsbArrivals&) = delete;
    void Wait(unsigned milliseconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a permission error calls for: the udev rule, where it goes, how to load it.
std::string UdevAdvice();
// Why an attached panel most often does not open on this host, with what to
// do about it: no WinUSB driver (Windows), no permission (Linux).
std::string UnopenablePanelProblem();
// What a panel without a usable driver on Windows calls for: WinUSB through
// the .inf that comes with the programs, or Zadig.
std::string DriverAdvice();
// The udev rule that lets logged-in users and plugdev open panels with the id.
std::string UdevRule(const UsbId& id);

}  // namespace qmtools
