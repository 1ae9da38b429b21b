#pragma once
// The narrow interface between the USB link and whatever carries its bytes:
// libusb for a real panel, the simulated panel for tests and demonstrations.
// The link (CCommUsb) keeps the protocol rules (time-outs, transfer size,
// checksum); a transport only moves bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qmtools {

// USB vendor and product id of the panel.
struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    friend bool operator==(const UsbId&, const UsbId&) = default;
};

// The one place that names the panel's default id. Overridden by
// "--usb-id VVVV:PPPP" or the environment variable QMTOOLS_USB_ID.
inline constexpr UsbId kDefaultPanelUsbId{0x04B4, 0x1004};

// "PIPE1" is the bulk OUT endpoint (requests), "PIPE0" the bulk IN endpoint (replies).
enum class UsbPipe { Out, In };

// Result of one Receive.
enum class UsbRecv { Data, Timeout, Error };

class CUsbTransport {
public:
    virtual ~CUsbTransport() = default;

    // Finds the panel (if not found yet) and makes the pipe usable. Opening a
    // pipe also sends the panel its per-pipe reset (see CLibusbTransport).
    virtual bool OpenPipe(UsbPipe pipe) = 0;
    // Safe on a pipe that is not open.
    virtual void ClosePipe(UsbPipe pipe) = 0;
    virtual bool IsPipeOpen(UsbPipe pipe) const = 0;
    // Drops replies that are still on their way from an earlier, abandoned read.
    virtual void DropStaleReplies() = 0;
    // One OUT transfer of the whole buffer; false when it did not complete in time.
    virtual bool Send(const std::uint8_t* data, int length, unsigned timeoutMs) = 0;
    // One IN transfer of at most capacity bytes.
    virtual UsbRecv Receive(std::uint8_t* buffer, int capacity, int& received, unsigned timeoutMs) = 0;
};

// Passes everything to another transport; wrappers (trace, measurements,
// tests) override only what they watch.
class CForwardingTransport : public CUsbTransport {
public:
    explicit CForwardingTransport(std::unique_ptr<CUsbTransport> inner) : inner_(std::move(inner)) {}
    bool OpenPipe(UsbPipe pipe) override { return inner_->OpenPipe(pipe); }
    void ClosePipe(UsbPipe pipe) override { inner_->ClosePipe(pipe); }
    bool IsPipeOpen(UsbPipe pipe) const override { return inner_->IsPipeOpen(pipe); }
    void DropStaleReplies() override { inner_->DropStaleReplies(); }
    bool Send(const std::uint8_t* data, int length, unsigned timeoutMs) override
    {
        return inner_->Send(data, length, timeoutMs);
    }
    UsbRecv Receive(std::uint8_t* buffer, int capacity, int& received, unsigned timeoutMs) override
    {
        return inner_->Receive(buffer, capacity, received, timeoutMs);
    }

private:
    std::unique_ptr<CUsbTransport> inner_;
};

// Makes the transport of a new USB link. Installed once at start-up.
using UsbTransportFactory = std::function<std::unique_ptr<CUsbTransport>()>;

}  // namespace qmtools
