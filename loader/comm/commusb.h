#pragma once
// The USB link: requests go to the bulk OUT endpoint ("PIPE1"), replies come
// from the bulk IN endpoint ("PIPE0"), one reply frame per transfer.
#include <memory>

#include "commbase.h"
#include "usbtransport.h"

namespace qmtools {

class CCommUsb : public CCommBase {
public:
    static constexpr int kMaxPacketSize = 508;
    static constexpr int kReadChunk = 512;         // bytes asked for by one Read
    static constexpr unsigned kReadUnitMs = 2000;  // one unit of the Read time-out
    static constexpr unsigned kWriteWaitMs = 2000; // every Write, whatever the caller passes

    explicit CCommUsb(std::unique_ptr<CUsbTransport> transport);
    ~CCommUsb() override;  // does not close; the owner calls Close first

    int GetMaxPacketSize() override;
    bool Read(std::uint8_t* buffer, int& length, int timeout) override;
    bool Close() override;
    bool SetConfig(const CCommConfig& config) override;
    bool Open() override;
    bool Write(const std::uint8_t* data, int length, int timeout) override;

private:
    std::unique_ptr<CUsbTransport> transport_;
    bool readAbandoned_ = false;  // a reply may still be on its way
};

}  // namespace qmtools
