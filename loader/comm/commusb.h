#pragma once
// The USB link: requests go to the bulk OUT endpoint ("PIPE1"), replies come
// from the bulk IN endpoint ("PIPE0"), one reply frame per transfer.
#include <memory>

#include "commbase.h"
#include "usbtransport.h"

class CCommUsb : public CCommBase {
public:
    static constexpr int kMaxPacketSize = 508;
    static constexpr int kReadChunk = 512;         // bytes asked for by one Read
    static constexpr unsigned kReadUnitMs = 2000;  // one unit of the Read time-out
    static constexpr unsigned kWriteWaitMs = 2000; // every Write, whatever the caller passes

    // Uses the process-wide transport factory (libusb unless replaced).
    CCommUsb();
    explicit CCommUsb(std::unique_ptr<CUsbTransport> transport);
    ~CCommUsb() override;  // does not close; the owner calls Close first

    const char* GetRuntimeClassName() const override { return "CCommUsb"; }

    int GetMaxPacketSize() override;
    bool Read(std::uint8_t* buffer, int& length, int timeout) override;
    bool Close() override;
    bool SetConfig(CCommConfig& config) override;
    bool Open() override;
    bool Write(const std::uint8_t* data, int length, int timeout) override;

    // Process-wide: what every new CCommUsb uses to carry its bytes. Set once at
    // start-up, before any link exists (see linkoptions.h); null restores libusb
    // with the default panel id.
    static void SetTransportFactory(UsbTransportFactory factory);

private:
    std::unique_ptr<CUsbTransport> transport_;
    bool readAbandoned_ = false;  // a reply may still be on its way
};
