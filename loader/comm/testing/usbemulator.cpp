/*
 * Answers libusb's usbdevfs requests from memory, so that a simulated panel looks like a device on
 * a real bus. Plug adds the sysfs entries and the node, then connects the node to Panel::OnIoctl,
 * which passes each request to Serve. An OUT transfer is handled by the simulated endpoint at once
 * and may queue a reply; an IN transfer waits in pendingIn until a reap finds a reply that is due.
 * Finished transfers leave through the done queue, first in, first out. The test's thread and
 * umockdev's thread share a Panel under its mutex.
 */
#include "usbemulator.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace qmtools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kBulkOut = 0x01;
constexpr unsigned char kBulkIn = 0x81;
// Bounds the memory a long benchmark spends on recorded OUT transfers; later ones are still
// handled, just not kept.
constexpr std::size_t kTransfersKept = 64;

// Low byte first, as USB descriptors require: 0x04B4 is stored as B4 04.
void Put16(std::vector<std::uint8_t>& d, unsigned v)
{
    d.push_back(static_cast<std::uint8_t>(v));
    d.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Device descriptor, then the active configuration with all it contains.
std::vector<std::uint8_t> DeviceDescriptor(const UsbId& id, std::uint8_t deviceClass)
{
    std::vector<std::uint8_t> d{18, 1};
    Put16(d, 0x0200);
    d.insert(d.end(), {deviceClass, 0, 0, 64});
    Put16(d, id.vendor);
    Put16(d, id.product);
    Put16(d, 0x0100);
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

// One vendor interface with a bulk OUT and a bulk IN endpoint of 512 bytes.
std::vector<std::uint8_t> PanelDescriptors(const UsbId& id)
{
    std::vector<std::uint8_t> d = DeviceDescriptor(id, 0);
    // The 32 is the length of this descriptor and all that follow it, 9 + 9 + 7 + 7, so it must
    // change when an interface or endpoint is added.
    d.insert(d.end(), {9, 2, 32, 0, 1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 4, 0, 0, 2, 0xFF, 0, 0, 0});
    d.insert(d.end(), {7, 5, kBulkOut, 2, 0x00, 0x02, 0});
    d.insert(d.end(), {7, 5, kBulkIn, 2, 0x00, 0x02, 0});
    return d;
}

std::vector<std::uint8_t> HubDescriptors()
{
    std::vector<std::uint8_t> d = DeviceDescriptor(UsbId{0x1d6b, 0x0002}, 9);
    // Total length again: 9 + 9 + 7 = 25.
    d.insert(d.end(), {9, 2, 25, 0, 1, 1, 0, 0xE0, 0});
    d.insert(d.end(), {9, 4, 0, 0, 1, 9, 0, 0, 0});
    d.insert(d.end(), {7, 5, 0x81, 3, 4, 0, 12});
    return d;
}

// Relies on atoi stopping at the first non-digit: "1-4.2" gives 1.
int BusOf(const std::string& port) { return std::atoi(port.c_str()); }

// One submitted transfer. Copies of this struct share the same two references without counting
// them, so exactly one copy may be handed to Release; moving through the queues passes that duty
// on.
struct Urb {
    unsigned long address = 0;      // in the client
    UMockdevIoctlData* urb = nullptr;     // our reference to its resolved copy
    UMockdevIoctlData* buffer = nullptr;  // its data buffer, resolved
    unsigned char endpoint = 0;
    int length = 0;
};

// Points into the resolved copy, so it is valid only while u.urb is held.
usbdevfs_urb* UrbOf(const Urb& u) { return reinterpret_cast<usbdevfs_urb*>(u.urb->data); }

// Accepts a half-filled Urb, which the error paths of Submit need, and clears the pointers so that
// a second call on the same object does nothing.
void Release(Urb& u)
{
    if (u.buffer != nullptr)
        g_object_unref(u.buffer);
    if (u.urb != nullptr)
        g_object_unref(u.urb);
    u.buffer = u.urb = nullptr;
}

}  // namespace

struct CEmulatedUsbBus::Panel {
    std::string port;
    std::string devNode;
    std::string sysPath;
    std::shared_ptr<CSimulatedPanel> sim;
    UMockdevIoctlBase* handler = nullptr;

    std::mutex mutex;  // everything below; handlers run on umockdev's thread
    std::unique_ptr<CSimulatedPanel::Endpoint> endpoint;  // while a link has the interface claimed
    // Each reply with the time from which it may be delivered. Replies queue up here even when no
    // IN transfer is waiting yet.
    std::deque<std::pair<std::vector<std::uint8_t>, Clock::time_point>> replies;
    // IN transfers waiting for a reply, in the order they were submitted.
    std::deque<Urb> pendingIn;
    // Finished transfers that the client has not reaped yet.
    std::deque<Urb> done;
    std::vector<std::vector<std::uint8_t>> outTransfers;
    bool gone = false;
    int emptyReaps = 0;  // in a row; only touched on umockdev's thread

    // Transfers never reaped still hold their references here.
    ~Panel()
    {
        for (auto* queue : {&pendingIn, &done})
            for (Urb& u : *queue)
                Release(u);
    }

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        auto* panel = static_cast<Panel*>(self);
        int error = 0;
        // Serve has released the mutex by the time it returns, so the pause below does not hold up
        // Unplug or OutTransfers.
        const long result = panel->Serve(client, error);
        // The emulated node always polls as ready, so libusb asks again at once
        // while it waits for a reply; a real kernel would let it sleep in poll.
        // From the second empty reap in a row on, a short pause keeps that loop
        // (and the socket traffic) near a thousand requests a second instead of
        // a hundred thousand; libusb's one empty reap after each transfer is
        // answered at once.
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
        const bool empty = reap && result < 0 && error == EAGAIN;
        // Anything but an empty reap ends the row, though only another reap: a submit in between
        // leaves the count as it is.
        if (reap)
            panel->emptyReaps = empty ? panel->emptyReaps + 1 : 0;
        if (empty && panel->emptyReaps > 1)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    // Carries out one request under the lock. Returns what the ioctl call is to return; with -1,
    // error holds the errno.
    long Serve(UMockdevIoctlClient* client, int& error)
    {
        std::lock_guard lock(mutex);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Checked before all else, so that after an unplug no request reaches the simulated panel.
        if (gone)
            return Gone(request, arg, error);
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES:
            return Capabilities(arg, error);
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
            // A repeated claim keeps the endpoint it has; a new one is attached only after a
            // release.
            if (!endpoint)
                endpoint = sim->Attach();
            if (!endpoint) {  // an "absent" fault: the interface cannot be had
                error = EBUSY;
                return -1;
            }
            return 0;
        case USBDEVFS_RELEASEINTERFACE:
            endpoint.reset();
            // Replies meant for the link that lets go must not be read by the next one to claim
            // the interface.
            replies.clear();
            return 0;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESET:
            // Accepted without effect: queued replies and waiting transfers stay as they are.
            return 0;
        case USBDEVFS_SUBMITURB:
            return Submit(arg, error);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return Reap(arg, error);
        case USBDEVFS_DISCARDURB:
            return Discard(arg, error);
        case USBDEVFS_IOCTL:    // attach or detach a kernel driver: there is none
        case USBDEVFS_GETDRIVER:
            error = ENODATA;
            return -1;
        default:
            error = ENOTTY;
            return -1;
        }
    }

    // After an unplug the kernel fails every request on the node, but first
    // hands back the transfers that were pending, each with -ESHUTDOWN.
    // (ENODEV itself is not used: umockdev's preload library has been seen to
    // wait for ever on the request that follows one.)
    long Gone(unsigned long request, UMockdevIoctlData* arg, int& error)
    {
        // Done on the first request after the unplug, whatever it is. With two IN transfers
        // waiting, both move to the done queue, behind any that had finished earlier; the next two
        // successful reaps return them and a third gets EAGAIN.
        while (!pendingIn.empty()) {
            Urb u = pendingIn.front();
            pendingIn.pop_front();
            Finish(u, -ESHUTDOWN, 0);
        }
        // Reap cannot deliver a late reply here, since no IN transfer is waiting any more.
        if ((request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) && !done.empty())
            return Reap(arg, error);
        error = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB ? EAGAIN : EIO;
        return -1;
    }

    static long Capabilities(UMockdevIoctlData* arg, int& error)
    {
        // The argument is a pointer in the client; resolving it gives a copy of the memory it
        // points to, to be filled in and released here.
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
        if (caps == nullptr) {
            error = EFAULT;
            return -1;
        }
        const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                    USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(caps->data, &value, sizeof value);
        g_object_unref(caps);
        return 0;
    }

    // Takes over one bulk transfer. OUT finishes within this call, IN is parked until Reap or
    // Discard, and on an error nothing is queued and all references are given back.
    long Submit(UMockdevIoctlData* arg, int& error)
    {
        Urb u;
        // The client's own address of the transfer, kept because Discard names the transfer by
        // nothing else.
        u.address = *reinterpret_cast<const unsigned long*>(arg->data);
        u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (u.urb == nullptr) {
            error = EFAULT;
            return -1;
        }
        usbdevfs_urb* urb = UrbOf(u);
        u.endpoint = urb->endpoint;
        u.length = urb->buffer_length;
        // Without a claimed interface there is no endpoint, so a submit before the claim or after
        // the release fails here as well.
        if (urb->type != USBDEVFS_URB_TYPE_BULK || (u.endpoint != kBulkOut && u.endpoint != kBulkIn) ||
            u.length < 0 || !endpoint) {
            Release(u);
            error = EINVAL;
            return -1;
        }
        // A zero-length transfer has no buffer to resolve, so u.buffer stays null; the code below
        // and Deliver allow for that.
        if (u.length > 0) {
            u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u.length),
                                                   nullptr);
            if (u.buffer == nullptr) {
                Release(u);
                error = EFAULT;
                return -1;
            }
        }
        if (u.endpoint == kBulkOut) {
            const std::uint8_t* bytes = u.buffer != nullptr ? u.buffer->data : nullptr;
            if (outTransfers.size() < kTransfersKept)
                outTransfers.emplace_back(bytes, bytes + u.length);
            // The delay counts from now: lateMs 50 makes the reply available to reaps 50 ms later
            // at the earliest. If the panel gives no reply, nothing is queued and a waiting IN
            // transfer stays pending, which the client sees as a time-out.
            if (auto reply = endpoint->Handle(bytes, u.length))
                replies.emplace_back(std::move(reply->bytes), Clock::now() + std::chrono::milliseconds(reply->lateMs));
            // OUT is reported as fully sent whether or not the panel replied.
            Finish(u, 0, u.length);
        } else {
            pendingIn.push_back(u);
        }
        return 0;
    }

    // Writes the outcome into the transfer and queues it for reaping. The references pass to the
    // queue, so the caller must not release its copy.
    void Finish(Urb& u, int status, int actual)
    {
        usbdevfs_urb* urb = UrbOf(u);
        urb->status = status;
        urb->actual_length = actual;
        done.push_back(u);
    }

    // Replies that are due go to the waiting IN transfers, oldest first.
    void Deliver()
    {
        const auto now = Clock::now();
        // Only the front reply's time is looked at, so a late reply holds back those behind it and
        // the order of replies is kept.
        while (!pendingIn.empty() && !replies.empty() && replies.front().second <= now) {
            Urb u = pendingIn.front();
            pendingIn.pop_front();
            const auto& bytes = replies.front().first;
            // A 100-byte reply for a 64-byte transfer copies 64 bytes and finishes with
            // -EOVERFLOW; the other 36 are dropped with the reply.
            const int n = std::min(static_cast<int>(bytes.size()), u.length);
            if (n > 0)
                std::memcpy(u.buffer->data, bytes.data(), static_cast<std::size_t>(n));
            Finish(u, n < static_cast<int>(bytes.size()) ? -EOVERFLOW : 0, n);
            // Must come last, as bytes refers into this entry.
            replies.pop_front();
        }
    }

    // Hands the client one finished transfer. It never blocks, not even for USBDEVFS_REAPURB; and
    // as the only caller of Deliver, it is also what makes due replies arrive.
    long Reap(UMockdevIoctlData* arg, int& error)
    {
        Deliver();
        if (done.empty()) {
            error = EAGAIN;
            return -1;
        }
        // Resolved before the queue is touched, so that a failure here leaves the transfer to be
        // reaped later.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (slot == nullptr) {
            error = EFAULT;
            return -1;
        }
        Urb u = done.front();
        done.pop_front();
        // Gives the client back the address of its own transfer, by which it recognises which one
        // has finished.
        umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
        g_object_unref(slot);
        Release(u);
        return 0;
    }

    // Cancels a waiting IN transfer, which then still has to be reaped, with status -ENOENT. One
    // that has already finished is not found and gives EINVAL; its reap brings the real result.
    // Queued replies are untouched, so a late one goes to the next IN transfer.
    long Discard(UMockdevIoctlData* arg, int& error)
    {
        // The argument is the transfer's address itself; it is compared, never resolved.
        const unsigned long address = *reinterpret_cast<const unsigned long*>(arg->data);
        for (auto it = pendingIn.begin(); it != pendingIn.end(); ++it) {
            if (it->address == address) {
                // Copied out first, because erase invalidates the iterator.
                Urb u = *it;
                pendingIn.erase(it);
                Finish(u, -ENOENT, 0);
                return 0;
            }
        }
        error = EINVAL;
        return -1;
    }
};

// Sets why only when it returns false.
bool CEmulatedUsbBus::Available(std::string& why)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr)
        return true;
    why = "not running under umockdev-wrapper (LD_PRELOAD has no libumockdev-preload)";
    return false;
}

CEmulatedUsbBus::CEmulatedUsbBus() : testbed_(umockdev_testbed_new()) {}

CEmulatedUsbBus::~CEmulatedUsbBus()
{
    // The handlers hold plain pointers to the panels, so each node is detached before any panel is
    // destroyed.
    for (auto& [port, panel] : panels_) {
        umockdev_testbed_detach_ioctl(testbed_, panel->devNode.c_str(), nullptr);
        g_object_unref(panel->handler);
    }
    panels_.clear();
    g_object_unref(testbed_);
}

// Adds a hub or panel to the testbed and returns its sysfs path, which serves as the parent of
// devices below it. Throws when umockdev refuses the device.
std::string CEmulatedUsbBus::AddDevice(const std::string& name, const std::string& parent,
                                       const std::vector<std::uint8_t>& descriptors, const std::string& serial,
                                       const UsbId& id)
{
    const int bus = BusOf(name);
    // Counted over all buses and never reused, so no two devices share a node.
    const int address = nextAddress_++;
    char devNode[40];
    std::snprintf(devNode, sizeof devNode, "/dev/bus/usb/%03d/%03d", bus, address);
    // Attribute files end with a newline, as the kernel's do; "dev" makes umockdev create the node.
    const std::string busLine = std::to_string(bus) + "\n";
    const std::string addressLine = std::to_string(address) + "\n";
    // Linux's numbering of USB nodes, 128 minors to a bus: bus 1, address 2 gives "189:1".
    const std::string dev = "189:" + std::to_string((bus - 1) * 128 + address - 1);
    const std::string serialLine = serial + "\n";
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof vendor, "%04x\n", id.vendor);
    std::snprintf(product, sizeof product, "%04x\n", id.product);
    // Names and values alternate. The list holds bare pointers, so the strings above must live
    // until the device has been added.
    std::vector<const char*> attributes = {"busnum", busLine.c_str(), "devnum", addressLine.c_str(),
                                           "speed", "480\n", "bConfigurationValue", "1\n",
                                           "idVendor", vendor, "idProduct", product, "dev", dev.c_str()};
    if (!serial.empty()) {
        attributes.push_back("serial");
        attributes.push_back(serialLine.c_str());
    }
    const std::string busText = std::to_string(bus);
    const std::string addressText = std::to_string(address);
    // The end mark of the list; it has to follow the optional serial.
    attributes.push_back(nullptr);
    const char* properties[] = {"DEVNAME", devNode, "DEVTYPE", "usb_device", "BUSNUM", busText.c_str(),
                                "DEVNUM", addressText.c_str(), nullptr};
    gchar* sysPath = umockdev_testbed_add_devicev(testbed_, "usb", name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                                  const_cast<gchar**>(attributes.data()),
                                                  const_cast<gchar**>(properties));
    if (sysPath == nullptr)
        throw std::runtime_error("umockdev cannot add " + name);
    // Descriptors contain zero bytes, so they are set with an explicit length and not as a text
    // attribute.
    umockdev_testbed_set_attribute_binary(testbed_, sysPath, "descriptors", const_cast<guint8*>(descriptors.data()),
                                          static_cast<gint>(descriptors.size()));
    std::string path = sysPath;
    g_free(sysPath);
    // The node itself: an empty file, which the preload library connects to our ioctl handler.
    const std::filesystem::path node = Root() + devNode;
    std::filesystem::create_directories(node.parent_path());
    std::ofstream{node};
    return path;
}

std::shared_ptr<CSimulatedPanel> CEmulatedUsbBus::Plug(const PanelSetup& setup)
{
    // The hubs on the way: "1-4.2" hangs off "1-4".
    std::string parent;
    // Each dot ends the name of one hub: "1-4.2.3" needs "1-4" and then "1-4.2", each the parent
    // of the next. Hubs already there are shared between panels.
    for (std::size_t dot = setup.port.find('.'); dot != std::string::npos; dot = setup.port.find('.', dot + 1)) {
        const std::string hub = setup.port.substr(0, dot);
        auto it = hubs_.find(hub);
        if (it == hubs_.end())
            it = hubs_.emplace(hub, AddDevice(hub, parent, HubDescriptors(), "", UsbId{0x1d6b, 0x0002})).first;
        parent = it->second;
    }
    auto panel = std::make_unique<Panel>();
    panel->port = setup.port;
    panel->sim = std::make_shared<CSimulatedPanel>(setup.sim, static_cast<int>(panels_.size()) + 1);
    const std::string serial = setup.serial.empty() ? panel->sim->Serial() : setup.serial;
    panel->sysPath = AddDevice(setup.port, parent, PanelDescriptors(setup.id), serial, setup.id);
    char devNode[40];
    // AddDevice has just used nextAddress_ - 1, so no other device may be added between that call
    // and this line.
    std::snprintf(devNode, sizeof devNode, "/dev/bus/usb/%03d/%03d", BusOf(setup.port), nextAddress_ - 1);
    panel->devNode = devNode;
    panel->handler = umockdev_ioctl_base_new();
    // Passes the bare Panel address; it stays valid when the unique_ptr moves into panels_ below,
    // since the object itself does not move.
    g_signal_connect(panel->handler, "handle-ioctl", G_CALLBACK(Panel::OnIoctl), panel.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, panel->devNode.c_str(), panel->handler, &error)) {
        const std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(panel->handler);
        throw std::runtime_error("umockdev cannot emulate " + panel->devNode + ": " + message);
    }
    auto sim = panel->sim;
    panels_[setup.port] = std::move(panel);
    return sim;
}

// The Panel stays in panels_, so its paths and recorded transfers can still be read afterwards. An
// unknown port throws std::out_of_range.
void CEmulatedUsbBus::Unplug(const std::string& port)
{
    Panel& panel = *panels_.at(port);
    {
        std::lock_guard lock(panel.mutex);
        // Set before the files go, and the lock is released at once so that the handler can answer
        // requests during the removal.
        panel.gone = true;
    }
    // Not umockdev_testbed_remove_device: it also tears down the node's ioctl
    // handler, and a request in flight at that moment would never be answered.
    // The handler stays and answers ENODEV; the device leaves sysfs and /dev.
    const std::string root = Root();
    std::error_code ignored;
    std::filesystem::remove_all(root + panel.sysPath, ignored);
    std::filesystem::remove(root + "/sys/bus/usb/devices/" + port, ignored);
    std::filesystem::remove(root + panel.devNode, ignored);
}

std::string CEmulatedUsbBus::DevNode(const std::string& port) const { return panels_.at(port)->devNode; }

std::string CEmulatedUsbBus::SysPath(const std::string& port) const { return panels_.at(port)->sysPath; }

std::vector<std::vector<std::uint8_t>> CEmulatedUsbBus::OutTransfers(const std::string& port) const
{
    Panel& panel = *panels_.at(port);
    std::lock_guard lock(panel.mutex);
    // The copy is made while the lock is still held.
    return panel.outTransfers;
}

std::string CEmulatedUsbBus::Root() const
{
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string out = root;
    // The string belongs to us and is copied before it is freed.
    g_free(root);
    return out;
}

}  // namespace qmtools
