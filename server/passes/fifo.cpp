/*
 * Cuts the byte stream of a FIFO into whole requests and reloads and passes them to a handler.
 * Receive appends a read to one buffer and Parse walks it from the front: RequestStart tells
 * whether a request is complete, must wait or is no message, and CutShort decides whether a
 * waiting one is given up. What is left unconsumed moves to the front for the next read. inStep_
 * carries over between reads and makes the start rules stricter after skipped bytes, while
 * drained_ keeps what the last Receive was told, also for a later GiveUpIncomplete.
 */
#include "fifo.h"

#include "arch.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace zul {

// The 16-bit length field allows 65535 bytes, so the 66048-byte buffer holds the longest message
// with 513 to spare.
FifoReceiver::FifoReceiver(Kind kind) : kind_(kind), buf_(std::make_unique<uint8_t[]>(kFifoBufferBytes)) {}

// The answer depends on inStep_, so a caller that clears it before scanning also keeps the scan
// from stopping at a 0xFD.
bool FifoReceiver::IsMarker(uint8_t b) const {
    return b == kRequestMarker || (inStep_ && kind_ == Kind::gui && b == kReloadMarker);
}

FifoReceiver::Agrees FifoReceiver::HeaderAgrees(size_t pos) const {
    const size_t left = fill_ - pos;
    if (left < kFifoHeaderBytes) return Agrees::unknown;
    // Copied out because a message may start at any offset in the buffer, so its fields need not
    // be aligned.
    FifoRequest h;
    std::memcpy(&h, buf_.get() + pos, sizeof h);
    uint16_t changeLen = 0;
    if (h.cmd == kCmdReadChangeWrite) {
        if (left < kFifoHeaderBytes + sizeof changeLen) return Agrees::unknown;
        std::memcpy(&changeLen, buf_.get() + pos + kFifoHeaderBytes, sizeof changeLen);
    }
    size_t expected;
    switch (h.cmd) {
    case kCmdLogOn: case kCmdLogOff: case kCmdRead: case 4: case 5: expected = kFifoHeaderBytes; break;
    case kCmdWrite: {
        const RegRequest req = h.request;   // aligned copy of the packed field
        expected = kFifoHeaderBytes + size_t(GetRegBuffLen(req));
        break;
    }
    // The change record is a 2-byte length, then that many bytes plus 2 more: a length of 10 makes
    // 35 + 4 + 10 = 49.
    case kCmdReadChangeWrite: expected = kFifoHeaderBytes + 4 + changeLen; break;
    default: return Agrees::no;
    }
    return h.length == expected ? Agrees::yes : Agrees::no;
}

size_t FifoReceiver::NextWholeRequest(size_t from, size_t to, size_t endsAfter) const {
    // Starts one past `from`, so the message in doubt is not found again.
    for (size_t i = from + 1; i < to && i < fill_; ++i) {
        if (buf_[i] != kRequestMarker || HeaderAgrees(i) != Agrees::yes) continue;
        uint16_t length;
        std::memcpy(&length, buf_.get() + i + 1, sizeof length);
        if (fill_ - i >= length && i + length > endsAfter) return i;
    }
    return fill_;
}

bool FifoReceiver::CutShort(size_t pos, size_t& resume) const {
    const Agrees agrees = buf_[pos] == kRequestMarker ? HeaderAgrees(pos) : Agrees::unknown;
    // The data of an agreeing header may look like requests, so it is not searched. A reload has
    // no length to check and counts as unknown.
    if (agrees != Agrees::yes) {
        resume = NextWholeRequest(pos, fill_);
        if (resume < fill_) return true;
    }
    if (!drained_) return false;
    size_t length = kReloadBytes;
    if (buf_[pos] == kRequestMarker) {
        uint16_t declared = 0;
        // With fewer than 3 bytes in, declared stays 0, which is short enough to give up.
        if (fill_ - pos >= 3) std::memcpy(&declared, buf_.get() + pos + 1, sizeof declared);
        length = declared;
    }
    // A longer message may still be on its way in pieces, if its header agrees.
    if (length > PIPE_BUF && agrees == Agrees::yes) return false;
    resume = NextMarker(pos + 1);
    return true;
}

FifoReceiver::Start FifoReceiver::RequestStart(size_t pos) const {
    const size_t left = fill_ - pos;
    if (left < 3) return Start::wait;
    uint16_t length;
    std::memcpy(&length, buf_.get() + pos + 1, sizeof length);
    // Below 35 the data size that Parse computes by subtraction would wrap round.
    if (length < kFifoHeaderBytes) {
        ZulLog("*ZUL*fifo message length=%d too short, skipped\r\n", int(length));
        return Start::skip;
    }
    if (!inStep_) {
        // Out of step a header must also agree with itself.
        switch (HeaderAgrees(pos)) {
        case Agrees::unknown: return Start::wait;
        case Agrees::no: return Start::skip;
        case Agrees::yes: break;
        }
    }
    return left < length ? Start::wait : Start::message;
}

size_t FifoReceiver::NextMarker(size_t from) const {
    for (size_t i = from; i < fill_; ++i)
        if (IsMarker(buf_[i])) return i;
    return fill_;
}

void FifoReceiver::Receive(std::span<const uint8_t> bytes, FifoHandler& handler, bool drained) {
    drained_ = drained;
    // Drops the buffered bytes and the new ones alike: 40000 held and 30000 read make 70000, over
    // 66048.
    if (fill_ + bytes.size() > kFifoBufferBytes) {
        if (kind_ == Kind::gui)
            ZulLog("gui fifo too long index=%d,nread=%d\n", int(fill_), int(bytes.size()));
        else
            ZulLog("lnkfifo too long index=%d,nread=%d\n", int(fill_), int(bytes.size()));
        fill_ = 0;
        inStep_ = true;
        return;
    }
    // An empty span may hold a null pointer, which memcpy must not get even for 0 bytes.
    if (!bytes.empty()) std::memcpy(buf_.get() + fill_, bytes.data(), bytes.size());
    fill_ += bytes.size();
    Parse(handler);
}

void FifoReceiver::GiveUpIncomplete(FifoHandler& handler) {
    if (fill_ == 0) return;
    // Cleared before the scan, so that a 0xFD is passed over; the scan starts at 1 to leave the
    // given-up marker behind.
    inStep_ = false;
    const size_t next = NextMarker(1);
    ZulLog("*ZUL*fifo incomplete message given up, %d bytes skipped\r\n", int(next));
    std::memmove(buf_.get(), buf_.get() + next, fill_ - next);
    fill_ -= next;
    Parse(handler);
}

void FifoReceiver::Parse(FifoHandler& handler) {
    size_t pos = 0;
    // Each round moves pos forward by at least one byte or breaks to wait for more, so the loop
    // ends.
    while (pos < fill_) {
        const size_t left = fill_ - pos;
        const uint8_t marker = buf_[pos];
        if (marker == kRequestMarker) {
            const Start start = RequestStart(pos);
            size_t resume = fill_;
            if (start == Start::wait) {
                if (!CutShort(pos, resume)) break;
                ZulLog("*ZUL*fifo incomplete message given up, %d bytes skipped\r\n", int(resume - pos));
                inStep_ = false;
                pos = resume;
                continue;
            }
            if (start == Start::skip) {
                inStep_ = false;
                pos = NextMarker(pos + 1);
                continue;
            }
            FifoRequest header;
            std::memcpy(&header, buf_.get() + pos, sizeof header);
            // A header that does not agree gives way to any request inside its
            // bytes that does; one that agrees, to such a request running on
            // past its end (messages never overlap, so one of the two was cut
            // short by its writer: the earlier one). A message longer than
            // PIPE_BUF may hold anything in its data and keeps it.
            const bool agrees = HeaderAgrees(pos) == Agrees::yes;
            const size_t end = pos + header.length;
            // Example: 10 bytes of a cut read request followed by a whole one of 35. The first
            // claims bytes 0 to 34, the second starts at 10 and ends at 45, so 10 bytes are
            // skipped whether or not the first header seems to agree.
            if (agrees ? header.length <= PIPE_BUF && (resume = NextWholeRequest(pos, end, end)) < fill_
                       : (resume = NextWholeRequest(pos, end)) < fill_) {
                ZulLog("*ZUL*fifo message without an agreeing header, %d bytes skipped\r\n", int(resume - pos));
                inStep_ = false;
                pos = resume;
                continue;
            }
            // The data span points into the buffer, whose bytes move after the loop, so a handler
            // must copy what it keeps.
            handler.OnRequest(header, {buf_.get() + pos + kFifoHeaderBytes, header.length - kFifoHeaderBytes});
            pos += header.length;
            inStep_ = true;
        } else if (marker == kReloadMarker && kind_ == Kind::gui && inStep_) {
            if (left < kReloadBytes) {
                size_t resume = fill_;
                if (!CutShort(pos, resume)) break;
                ZulLog("*ZUL*fifo incomplete message given up, %d bytes skipped\r\n", int(resume - pos));
                inStep_ = false;
                pos = resume;
                continue;
            }
            handler.OnReload(std::span<const uint8_t, sizeof(ComInfo)>(buf_.get() + pos + kReloadImageOffset,
                                                                       sizeof(ComInfo)));
            pos += kReloadBytes;
        } else {
            inStep_ = false;
            const size_t next = NextMarker(pos + 1);
            ZulLog("*ZUL*fifo skipped %d bytes without a message marker\r\n", int(next - pos));
            pos = next;
        }
    }
    // Keep only the incomplete tail, at the front of the buffer.
    if (pos > 0) {
        std::memmove(buf_.get(), buf_.get() + pos, fill_ - pos);
        fill_ -= pos;
    }
    // Clients write whole messages: a read into an empty buffer starts with one.
    if (fill_ == 0) inStep_ = true;
}

}  // namespace zul
