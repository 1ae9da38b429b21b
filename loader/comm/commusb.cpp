#include "commusb.h"

#include <algorithm>
#include <limits>

#include "global.h"

namespace qmtools {

CCommUsb::CCommUsb(std::unique_ptr<CUsbTransport> transport) : transport_(std::move(transport)) {}

CCommUsb::~CCommUsb() = default;

int CCommUsb::GetMaxPacketSize() { return kMaxPacketSize; }

bool CCommUsb::SetConfig(const CCommConfig&) { return true; }

bool CCommUsb::Open()
{
    if (!transport_)
        return false;
    // Write pipe first; a failure of the read pipe leaves the write pipe open until Close.
    if (!transport_->OpenPipe(UsbPipe::Out))
        return false;
    return transport_->OpenPipe(UsbPipe::In);
}

bool CCommUsb::Close()
{
    if (transport_) {
        transport_->ClosePipe(UsbPipe::In);
        transport_->ClosePipe(UsbPipe::Out);
    }
    readAbandoned_ = false;
    return true;
}

bool CCommUsb::Write(const std::uint8_t* data, int length, int /*timeout: the wait is fixed*/)
{
    if (!transport_ || !transport_->IsPipeOpen(UsbPipe::Out) || data == nullptr || length < 0)
        return false;
    // Stands in for purging the pipe queues: a reply to an abandoned read would
    // otherwise be taken as the answer to this request.
    if (readAbandoned_) {
        transport_->DropStaleReplies();
        readAbandoned_ = false;
    }
    // A write that is not taken in time still reports success: the missing
    // reply to the following Read shows the failure.
    transport_->Send(data, length, kWriteWaitMs);
    return true;
}

bool CCommUsb::Read(std::uint8_t* buffer, int& length, int timeout)
{
    if (!transport_ || !transport_->IsPipeOpen(UsbPipe::In) || buffer == nullptr)
        return false;
    // Units of 2 s; capped where the milliseconds would no longer fit.
    const std::uint64_t wantMs = timeout > 0 ? static_cast<std::uint64_t>(timeout) * kReadUnitMs : 0;
    const unsigned waitMs = static_cast<unsigned>(std::min<std::uint64_t>(wantMs, std::numeric_limits<unsigned>::max()));
    int received = 0;
    const UsbRecv result = transport_->Receive(buffer, kReadChunk, received, waitMs);
    if (result == UsbRecv::Timeout || result == UsbRecv::Error) {
        readAbandoned_ = true;
        return false;
    }
    if (received <= 0 || received > kReadChunk)
        return false;
    if (CalcXor(buffer, static_cast<std::uint16_t>(received - 1)) != buffer[received - 1])
        return false;
    length = received;
    return true;
}

}  // namespace qmtools
