/*
 * Cuts the byte stream of a FIFO into messages, and builds such messages for a sender. Receive
 * appends each read to one buffer, then Parse passes the complete messages to the handler in
 * arrival order. An unfinished tail stays buffered until a later read completes it.
 */
#include "fifo.h"

#include "arch.h"

#include <algorithm>
#include <cstring>

namespace zul {

FifoReceiver::FifoReceiver(Kind kind) : kind_(kind), buf_(std::make_unique<uint8_t[]>(kFifoBufferBytes)) {}

// On a FIFO of another kind than gui, the reload marker is an ordinary byte and gets skipped.
bool FifoReceiver::IsMarker(uint8_t b) const {
    return b == kRequestMarker || (kind_ == Kind::gui && b == kReloadMarker);
}

size_t FifoReceiver::NextMarker(size_t from) const {
    for (size_t i = from; i < fill_; ++i)
        if (IsMarker(buf_[i])) return i;
    return fill_;
}

void FifoReceiver::Receive(std::span<const uint8_t> bytes, FifoHandler& handler) {
    // On overflow both the buffered tail and the new bytes are lost; parsing starts afresh with
    // the next read.
    if (fill_ + bytes.size() > kFifoBufferBytes) {
        if (kind_ == Kind::gui)
            ZulLog("gui fifo too long index=%d,nread=%d\n", int(fill_), int(bytes.size()));
        else
            ZulLog("lnkfifo too long index=%d,nread=%d\n", int(fill_), int(bytes.size()));
        fill_ = 0;
        return;
    }
    if (!bytes.empty()) std::memcpy(buf_.get() + fill_, bytes.data(), bytes.size());
    fill_ += bytes.size();
    Parse(handler);
}

void FifoReceiver::Parse(FifoHandler& handler) {
    size_t pos = 0;
    while (pos < fill_) {
        const size_t left = fill_ - pos;
        const uint8_t marker = buf_[pos];
        if (marker == kRequestMarker) {
            // The length field ends at the third byte, so it cannot be read sooner.
            if (left < 3) break;
            uint16_t length;
            std::memcpy(&length, buf_.get() + pos + 1, sizeof length);
            if (length < kFifoHeaderBytes) {
                ZulLog("*ZUL*fifo message length=%d too short, skipped\r\n", int(length));
                // Searching from pos + 1 steps past the rejected marker, or the loop would never
                // advance.
                pos = NextMarker(pos + 1);
                continue;
            }
            if (left < length) break;
            FifoRequest header;
            std::memcpy(&header, buf_.get() + pos, sizeof header);
            // The data span points into buf_, so it holds only during the call.
            handler.OnRequest(header, {buf_.get() + pos + kFifoHeaderBytes, length - kFifoHeaderBytes});
            pos += length;
        } else if (marker == kReloadMarker && kind_ == Kind::gui) {
            if (left < kReloadBytes) break;
            handler.OnReload(std::span<const uint8_t, sizeof(ComInfo)>(buf_.get() + pos + kReloadImageOffset,
                                                                       sizeof(ComInfo)));
            pos += kReloadBytes;
        } else {
            const size_t next = NextMarker(pos + 1);
            ZulLog("*ZUL*fifo skipped %d bytes without a message marker\r\n", int(next - pos));
            pos = next;
        }
    }
    // Keep only the incomplete tail, at the front of the buffer.
    if (pos > 0) {
        // With fill_ 100 and pos 60, 40 bytes move down; the ranges may overlap, hence memmove.
        std::memmove(buf_.get(), buf_.get() + pos, fill_ - pos);
        fill_ -= pos;
    }
}

size_t EncodeFifoRequest(FifoRequest header, std::span<const uint8_t> data, std::span<uint8_t> out) {
    const size_t total = kFifoHeaderBytes + data.size();
    // The length field has 16 bits; 0 means nothing was written to out.
    if (total > 0xFFFF || total > out.size()) return 0;
    header.marker = kRequestMarker;
    header.length = static_cast<uint16_t>(total);
    std::memcpy(out.data(), &header, kFifoHeaderBytes);
    if (!data.empty()) std::memcpy(out.data() + kFifoHeaderBytes, data.data(), data.size());
    return total;
}

}  // namespace zul
