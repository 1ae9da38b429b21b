/*
 * Talks to a panel over one bulk OUT and one bulk IN endpoint through libusb, lists attached
 * panels and waits for new ones. Both pipes of a transport share one device handle: the first
 * OpenPipe finds, opens and claims the device, the last ClosePipe releases it, and Send and
 * Receive fail on a pipe that is not open. Listing uses a context of its own and opens and claims
 * each matching device for a moment, so it meets the obstacles a transfer would meet. The arrival
 * waiter has its own context too, and its callback runs while Wait handles events.
 */
#include "libusbtransport.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace qmtools {

namespace {

// An address of 0 means "not found yet". No bulk endpoint can have it, as endpoint 0 is the
// control endpoint.
struct Endpoints {
    int interfaceNumber = -1;
    unsigned char out = 0;
    unsigned char in = 0;
};

// The first interface (alternate setting 0) with a bulk OUT and a bulk IN endpoint.
bool FindBulkEndpoints(libusb_device* device, Endpoints& found)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr)
        return false;
    // The descriptor belongs to this function until it is freed below, so the loop ends through ok
    // instead of returning from the middle.
    bool ok = false;
    for (int i = 0; i < config->bNumInterfaces && !ok; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        // A fresh pair for each interface keeps the OUT of one from being joined with the IN of
        // another; found is written only with a full pair.
        Endpoints e;
        e.interfaceNumber = alt.bInterfaceNumber;
        for (int k = 0; k < alt.bNumEndpoints; ++k) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[k];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            // The direction is the top bit of the address: 0x81 is IN, 0x02 is OUT. The address is
            // stored with that bit, as the transfer calls expect it, and the first endpoint of
            // each direction wins.
            if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                if (e.in == 0)
                    e.in = ep.bEndpointAddress;
            } else if (e.out == 0) {
                e.out = ep.bEndpointAddress;
            }
        }
        if (e.in != 0 && e.out != 0) {
            found = e;
            ok = true;
        }
    }
    libusb_free_config_descriptor(config);
    return ok;
}

bool Matches(libusb_device* device, const UsbId& id)
{
    libusb_device_descriptor desc{};
    return libusb_get_device_descriptor(device, &desc) == 0 && desc.idVendor == id.vendor && desc.idProduct == id.product;
}

// Gives the name the kernel uses in sysfs: bus 1 with ports 4 and 2 becomes "1-4.2". SysfsSerial
// builds its path from it, and a requested port is compared with it as text.
std::string PortPath(libusb_device* device)
{
    // USB allows at most seven tiers, so eight entries are enough. A root hub (n is 0) or an error
    // (n is negative) skips the loop and leaves the bus number alone.
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, 8);
    std::string path = std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < n; ++i)
        path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return path;
}

// The kernel's "serial" attribute: readable without opening the device.
std::string SysfsSerial(const std::string& port)
{
    // If the attribute does not exist, the stream fails to open, getline reads nothing and the
    // serial stays empty.
    std::ifstream in("/sys/bus/usb/devices/" + port + "/serial");
    std::string serial;
    std::getline(in, serial);
    return serial;
}

// Why a panel that is attached does not open, with what to do about it.
std::string OpenProblem(int rc)
{
#ifdef _WIN32
    // libusb on Windows opens only devices bound to WinUSB (or libusbK/libusb0):
    // with no driver, or another one, it reports "not supported".
    if (rc == LIBUSB_ERROR_NOT_SUPPORTED || rc == LIBUSB_ERROR_NOT_FOUND)
        return "the panel is attached but has no usable driver: " + DriverAdvice();
    if (rc == LIBUSB_ERROR_ACCESS)
        return "access denied (another program has the panel open, or its driver is not WinUSB): " + DriverAdvice();
#else
    if (rc == LIBUSB_ERROR_ACCESS)
        return "permission denied: " + UdevAdvice();
#endif
    return std::string("cannot open: ") + libusb_strerror(rc);
}

}  // namespace

// State of one link. A non-null handle means that the device is open and its interface claimed;
// outOpen and inOpen record which pipes the caller holds. The context outlives CloseDevice and
// serves the next open.
struct CLibusbTransport::Impl {
    UsbId id;
    std::string port;
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    Endpoints endpoints;
    bool claimed = false;
    bool outOpen = false;
    bool inOpen = false;

    // Returns at once when the device is already open, which is how the second pipe comes to share
    // the first one's handle. Otherwise it tries the devices in list order until one both opens
    // and can be claimed.
    bool OpenDevice()
    {
        if (handle != nullptr)
            return true;
        if (context == nullptr && libusb_init(&context) != 0) {
            context = nullptr;
            return false;
        }
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        if (count < 0)
            return false;
        for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
            Endpoints e;
            // An empty port accepts any device with the id; the path is worked out only when a
            // port was asked for.
            if (!Matches(list[i], id) || (!port.empty() && PortPath(list[i]) != port) || !FindBulkEndpoints(list[i], e))
                continue;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) != 0)
                continue;  // passed over, as the next one may open
            // Makes the claim detach a kernel driver from the interface and the release attach it
            // again. The result is not looked at: the claim that follows decides.
            libusb_set_auto_detach_kernel_driver(h, 1);
            if (libusb_claim_interface(h, e.interfaceNumber) != 0) {
                libusb_close(h);
                continue;
            }
            // Set only after the claim has succeeded, so a half-opened device never shows in the
            // state; it also ends the loop.
            handle = h;
            endpoints = e;
            claimed = true;
        }
        // The 1 drops the list's references to the devices. An open handle holds its own
        // reference, so the chosen device stays valid.
        libusb_free_device_list(list, 1);
        return handle != nullptr;
    }

    // The release needs the handle, so it comes before the close. The pipe flags are left as they
    // are, which is why IsPipeOpen looks at the handle as well.
    void CloseDevice()
    {
        if (handle != nullptr) {
            if (claimed)
                libusb_release_interface(handle, endpoints.interfaceNumber);
            libusb_close(handle);
        }
        handle = nullptr;
        claimed = false;
    }
};

CLibusbTransport::CLibusbTransport(UsbId id, std::string port) : impl_(std::make_unique<Impl>())
{
    impl_->id = id;
    impl_->port = std::move(port);
}

CLibusbTransport::~CLibusbTransport()
{
    // The handle belongs to the context, so it has to be closed before libusb_exit.
    impl_->CloseDevice();
    if (impl_->context != nullptr)
        libusb_exit(impl_->context);
}

// The pipe's flag is set only once the device is open; a failed open changes neither flag.
bool CLibusbTransport::OpenPipe(UsbPipe pipe)
{
    if (!impl_->OpenDevice())
        return false;
    // Stands in for the driver's control request 0x220004 before each pipe is
    // opened: reset the pipe's endpoint. Its result is ignored.
    libusb_clear_halt(impl_->handle, pipe == UsbPipe::Out ? impl_->endpoints.out : impl_->endpoints.in);
    (pipe == UsbPipe::Out ? impl_->outOpen : impl_->inOpen) = true;
    return true;
}

void CLibusbTransport::ClosePipe(UsbPipe pipe)
{
    (pipe == UsbPipe::Out ? impl_->outOpen : impl_->inOpen) = false;
    // Closing one pipe while the other is open only clears its flag; the interface becomes free
    // for other programs when both are closed.
    if (!impl_->outOpen && !impl_->inOpen)
        impl_->CloseDevice();
}

bool CLibusbTransport::IsPipeOpen(UsbPipe pipe) const
{
    return impl_->handle != nullptr && (pipe == UsbPipe::Out ? impl_->outOpen : impl_->inOpen);
}

void CLibusbTransport::DropStaleReplies()
{
    if (!IsPipeOpen(UsbPipe::In))
        return;
    unsigned char scratch[512];
    // A handful of short reads: a panel holds at most a reply or two.
    for (int i = 0; i < 4; ++i) {
        // Each read waits at most 10 ms, so the whole drain takes about 40 ms at worst. The first
        // failure, normally the timeout of an endpoint with nothing to give, ends it.
        int got = 0;
        if (libusb_bulk_transfer(impl_->handle, impl_->endpoints.in, scratch, sizeof scratch, &got, 10) != 0)
            break;
    }
}

bool CLibusbTransport::Send(const std::uint8_t* data, int length, unsigned timeoutMs)
{
    if (!IsPipeOpen(UsbPipe::Out))
        return false;
    int done = 0;
    // libusb has one call for both directions and so takes a non-const buffer; an OUT transfer
    // only reads from it.
    const int rc = libusb_bulk_transfer(impl_->handle, impl_->endpoints.out, const_cast<unsigned char*>(data), length,
                                        &done, timeoutMs == 0 ? 1 : timeoutMs);
    // A transfer can time out after part of the data has left. That counts as a failure, although
    // the panel may have received the first done bytes.
    return rc == 0 && done == length;
}

UsbRecv CLibusbTransport::Receive(std::uint8_t* buffer, int capacity, int& received, unsigned timeoutMs)
{
    // Cleared before the first return, so a caller never sees the count of an earlier read.
    received = 0;
    if (!IsPipeOpen(UsbPipe::In))
        return UsbRecv::Error;
    // libusb reads 0 as "wait for ever"; the shortest real wait is 1 ms.
    const int rc = libusb_bulk_transfer(impl_->handle, impl_->endpoints.in, buffer, capacity, &received,
                                        timeoutMs == 0 ? 1 : timeoutMs);
    // Reported as a timeout even when some bytes came before it; received then holds their number.
    if (rc == LIBUSB_ERROR_TIMEOUT)
        return UsbRecv::Timeout;
    if (rc == LIBUSB_ERROR_OVERFLOW)
        return UsbRecv::Data;  // the first capacity bytes arrived; the checksum decides
    return rc == 0 ? UsbRecv::Data : UsbRecv::Error;
}

// Appends to out without clearing it, and the sort at the end also covers entries that were there
// before.
bool ListUsbDevices(const UsbId& id, std::vector<UsbDeviceReport>& out, std::string& error)
{
    libusb_context* context = nullptr;
    if (const int rc = libusb_init(&context); rc != 0) {
        error = std::string("libusb cannot start: ") + libusb_strerror(rc);
        return false;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        // A negative count is a libusb error code, hence the cast for libusb_strerror.
        error = std::string("cannot list USB devices: ") + libusb_strerror(static_cast<int>(count));
        libusb_exit(context);
        return false;
    }
    for (ssize_t i = 0; i < count; ++i) {
        if (!Matches(list[i], id))
            continue;
        UsbDeviceReport report;
        report.bus = libusb_get_bus_number(list[i]);
        report.address = libusb_get_device_address(list[i]);
        report.port = PortPath(list[i]);
        report.serial = SysfsSerial(report.port);
        report.id = id;
        libusb_device_handle* h = nullptr;
        const int rc = libusb_open(list[i], &h);
        if (rc == LIBUSB_ERROR_NO_DEVICE)
            continue;  // unplugged while the list was being made
        if (rc == 0) {
            Endpoints e;
            if (!FindBulkEndpoints(list[i], e)) {
                report.problem = "no interface with a bulk OUT and a bulk IN endpoint: not a panel in download mode";
            } else {
                libusb_set_auto_detach_kernel_driver(h, 1);
                // Claimed and released at once: this shows that a transfer could have the
                // interface without keeping it from one that follows.
                const int claim = libusb_claim_interface(h, e.interfaceNumber);
                if (claim == 0) {
                    report.opens = true;
                    libusb_release_interface(h, e.interfaceNumber);
                } else if (claim == LIBUSB_ERROR_BUSY) {
                    report.problem = "the interface is in use by another program; close it and try again";
                } else {
                    report.problem = std::string("cannot claim the interface: ") + libusb_strerror(claim);
                }
            }
            libusb_close(h);
        } else {
            report.problem = OpenProblem(rc);
        }
        // A device that does not open is listed too, with opens false and the reason in problem.
        out.push_back(std::move(report));
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    // Ports compare as text, so "1-10" comes before "1-2".
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    return true;
}

// With hotplug false, Wait merely sleeps. OnArrival sets arrived from inside the event handling
// that Wait runs, on the same thread, so a plain bool is enough for one waiting thread.
struct CUsbArrivals::Impl {
    libusb_context* context = nullptr;
    libusb_hotplug_callback_handle callback = 0;
    bool hotplug = false;
    bool arrived = false;

    static int OnArrival(libusb_context*, libusb_device*, libusb_hotplug_event, void* self)
    {
        static_cast<Impl*>(self)->arrived = true;
        return 0;  // stay registered
    }
};

CUsbArrivals::CUsbArrivals(UsbId id) : impl_(std::make_unique<Impl>())
{
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0 || libusb_init(&impl_->context) != 0) {
        // A null context tells the destructor that there is nothing to shut down.
        impl_->context = nullptr;
        return;
    }
    // libusb keeps the Impl pointer for the callback, so the callback must be removed before impl_
    // goes. Without the enumerate flag, devices attached already are not reported.
    impl_->hotplug = libusb_hotplug_register_callback(impl_->context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                                      LIBUSB_HOTPLUG_NO_FLAGS, id.vendor, id.product,
                                                      LIBUSB_HOTPLUG_MATCH_ANY, Impl::OnArrival, impl_.get(),
                                                      &impl_->callback) == LIBUSB_SUCCESS;
}

CUsbArrivals::~CUsbArrivals()
{
    if (impl_->context != nullptr) {
        // The callback is registered in the context, so it is removed while the context still
        // exists.
        if (impl_->hotplug)
            libusb_hotplug_deregister_callback(impl_->context, impl_->callback);
        libusb_exit(impl_->context);
    }
}

void CUsbArrivals::Wait(unsigned milliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!impl_->hotplug) {
        std::this_thread::sleep_until(until);
        return;
    }
    // Cleared on each call, so an arrival that ended an earlier wait does not end this one.
    impl_->arrived = false;
    // Event handling can return before its time is up without an arrival, so the time left is
    // worked out anew each round.
    while (!impl_->arrived && std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        // Field types differ between hosts (suseconds_t, long on Windows).
        timeval tv{};
        // With 1500 ms left, the count of 1500000 splits into 1 second and 500000 microseconds.
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(left.count() / 1000000);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>(left.count() % 1000000);
        // If event handling fails, the rest of the time is slept through; otherwise the loop would
        // spin until the deadline.
        if (libusb_handle_events_timeout_completed(impl_->context, &tv, nullptr) != 0)
            std::this_thread::sleep_until(until);
    }
}

std::string UdevAdvice()
{
    return "install the udev rule (cmake --install puts 60-qmtools.rules into lib/udev/rules.d; copy it to "
           "/etc/udev/rules.d, or write the one 'qmtools-cli udev-rule' prints there), run 'sudo udevadm control "
           "--reload' and re-plug the panel";
}

// Goes through OpenProblem with the host's typical error code, so the text is the same as after a
// real failed open.
std::string UnopenablePanelProblem()
{
#ifdef _WIN32
    return OpenProblem(LIBUSB_ERROR_NOT_SUPPORTED);
#else
    return OpenProblem(LIBUSB_ERROR_ACCESS);
#endif
}

std::string DriverAdvice()
{
    return "bind the WinUSB driver to the panel: right-click qmtools-panel.inf (beside qmtools-cli.exe) and choose "
           "Install (it needs a signed catalog, see README.txt), or use Zadig (https://zadig.akeo.ie) to install "
           "WinUSB for the panel's USB id; then re-plug the panel";
}

std::string UdevRule(const UsbId& id)
{
    // With two four-digit ids the text takes 47 characters, well within the buffer. The zero
    // padding matters: udev compares text, and sysfs shows vendor 0x4b4 as "04b4".
    char ids[96];
    std::snprintf(ids, sizeof ids, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\"", id.vendor, id.product);
    return "# Lets logged-in users (and members of plugdev) open the operator panel for\n"
           "# system downloads with QMTools / qmtools-cli.\n"
           "# Save as /etc/udev/rules.d/60-qmtools.rules, then: sudo udevadm control --reload && re-plug.\n"
           "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", " +
           std::string(ids) + ", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"\n";
}

}  // namespace qmtools
