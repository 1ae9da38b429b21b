/*
 * Stands in for the USB transport without any device or waiting: each Receive takes the next
 * scripted reply and returns at once, whatever its time-out. Calls are noted in a ScriptLog shared
 * with the test, which can therefore still read it after the transport is gone.
 */
#pragma once
// A transport that answers from a script, for tests of the link and the
// commands' reply rules. Records what was sent and how long each read waited.
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "usbtransport.h"

namespace qmtools {

struct ScriptLog {
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<unsigned> sendWaits;
    std::vector<unsigned> readWaits;
    std::vector<UsbPipe> opened;
    // Holds only closes of a pipe that was open, while opened also holds attempts that failed.
    std::vector<UsbPipe> closed;
    int drops = 0;
};

class ScriptedTransport : public CUsbTransport {
public:
    // A reply of nullopt times out.
    using Reply = std::optional<std::vector<std::uint8_t>>;

    explicit ScriptedTransport(std::shared_ptr<ScriptLog> log, std::deque<Reply> replies = {})
        : log_(std::move(log)), replies_(std::move(replies))
    {
    }

    // These switches may be changed between calls; each is read afresh on every OpenPipe or Send.
    bool failOut = false;
    bool failIn = false;
    bool sendTaken = true;

    bool OpenPipe(UsbPipe pipe) override
    {
        log_->opened.push_back(pipe);
        if ((pipe == UsbPipe::Out && failOut) || (pipe == UsbPipe::In && failIn))
            return false;
        (pipe == UsbPipe::Out ? out_ : in_) = true;
        return true;
    }
    void ClosePipe(UsbPipe pipe) override
    {
        if (IsPipeOpen(pipe))
            log_->closed.push_back(pipe);
        (pipe == UsbPipe::Out ? out_ : in_) = false;
    }
    bool IsPipeOpen(UsbPipe pipe) const override { return pipe == UsbPipe::Out ? out_ : in_; }
    void DropStaleReplies() override { ++log_->drops; }
    bool Send(const std::uint8_t* data, int length, unsigned timeoutMs) override
    {
        // Logged before the result is decided, so a refused send shows up here too.
        log_->sent.emplace_back(data, data + length);
        log_->sendWaits.push_back(timeoutMs);
        return sendTaken;
    }
    UsbRecv Receive(std::uint8_t* buffer, int capacity, int& received, unsigned timeoutMs) override
    {
        log_->readWaits.push_back(timeoutMs);
        received = 0;
        // A script that has run out behaves like an endless row of time-outs.
        if (replies_.empty())
            return UsbRecv::Timeout;
        Reply reply = std::move(replies_.front());
        replies_.pop_front();
        if (!reply)
            return UsbRecv::Timeout;
        // A reply longer than capacity is cut and its rest is lost: 10 bytes read with capacity 8
        // give 8, and the next read starts on the next reply. An empty reply gives Data with 0
        // bytes, unlike nullopt.
        received = static_cast<int>(std::min<std::size_t>(reply->size(), static_cast<std::size_t>(capacity)));
        if (received > 0)
            std::memcpy(buffer, reply->data(), static_cast<std::size_t>(received));
        return UsbRecv::Data;
    }

private:
    std::shared_ptr<ScriptLog> log_;
    std::deque<Reply> replies_;
    bool out_ = false;
    bool in_ = false;
};

}  // namespace qmtools
