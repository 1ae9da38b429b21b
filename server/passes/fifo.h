// The receive buffer that frames the messages of the two client FIFOs (the
// messages themselves: <zul/fifomsg.h>).
//
// Clients write raw messages; a read may deliver a part of one, or several.
// FifoReceiver collects the bytes and hands every complete message to a
// handler, so the framing rules can be exercised without a FIFO.
#pragma once

#include <zul/fifomsg.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zul {

inline constexpr size_t kFifoBufferBytes = 66048;
inline constexpr size_t kFifoReadBytes = 16384;

class FifoHandler {
public:
    virtual ~FifoHandler() = default;
    // `data` holds the message's bytes after the header (length - 35 of them).
    virtual void OnRequest(const FifoRequest& header, std::span<const uint8_t> data) = 0;
    // `image` is the 60-byte settings image of a reload message.
    virtual void OnReload(std::span<const uint8_t, sizeof(ComInfo)> image) = 0;
};

// The receive buffer of one FIFO.
//
// Framing: a message starts with 0xFE (or 0xFD for a reload on the gui FIFO)
// and is handled once all its bytes are in. A byte that cannot start a
// message, or a 0xFE whose length field is below the header size, is skipped
// up to the next marker byte, so garbage never blocks later requests. An
// incomplete message at the end of the buffer waits for the rest.
// After skipped bytes the receiver is out of step until a request is handled
// or the buffer runs empty: meanwhile only a request header with a known
// command is taken as a message start, never a 0xFD (a reload cannot be told
// from garbage, and a stray one must not restart the driver).
class FifoReceiver {
public:
    enum class Kind { gui, lnk };

    explicit FifoReceiver(Kind kind);

    // Appends the bytes of one read and handles every complete message.
    // Bytes that would overflow the buffer empty it (the "too long" rule).
    void Receive(std::span<const uint8_t> bytes, FifoHandler& handler);

    // Gives up an incomplete message at the front (its writer stopped
    // short, or it was garbage that looked like a header): skips to the next
    // marker, out of step, and handles what follows.
    void GiveUpIncomplete(FifoHandler& handler);

    size_t Fill() const { return fill_; }
    Kind kind() const { return kind_; }

private:
    void Parse(FifoHandler& handler);
    size_t NextMarker(size_t from) const;
    bool IsMarker(uint8_t b) const;
    enum class Start { message, wait, skip };
    Start RequestStart(size_t pos) const;

    Kind kind_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t fill_ = 0;
    bool inStep_ = true;
};

}  // namespace zul
