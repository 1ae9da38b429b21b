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
//
// A header agrees with itself when its command is known and its length is
// exactly what its data needs. A message whose header does not agree never
// swallows a request that does: when one begins inside its bytes (or after
// its incomplete start), the bytes before it are skipped; nor does a message
// of up to PIPE_BUF bytes swallow the start of an agreeing request that runs
// on past its end. And since a write of
// up to PIPE_BUF bytes reaches the FIFO whole, a read that emptied the FIFO
// ends at a write boundary: a message still incomplete then, that fits in one
// such write (or whose header does not agree), was cut short by its writer and
// is given up at once rather than joined with the next client's bytes.
class FifoReceiver {
public:
    enum class Kind { gui, lnk };

    explicit FifoReceiver(Kind kind);

    // Appends the bytes of one read and handles every complete message.
    // Bytes that would overflow the buffer empty it (the "too long" rule).
    // `drained`: the read emptied the FIFO (it returned less than it asked
    // for), so the bytes end at a write boundary.
    void Receive(std::span<const uint8_t> bytes, FifoHandler& handler, bool drained = false);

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
    enum class Agrees { yes, no, unknown };
    // Whether the request header at `pos` agrees with itself (unknown: not all of it is in).
    Agrees HeaderAgrees(size_t pos) const;
    // The first request starting in (from, to) whose header agrees, whose bytes
    // are all in and which ends after `endsAfter`; fill_ when none.
    size_t NextWholeRequest(size_t from, size_t to, size_t endsAfter = 0) const;
    // Whether the incomplete message at `pos` is to be given up now (see the class comment).
    bool CutShort(size_t pos, size_t& resume) const;

    Kind kind_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t fill_ = 0;
    bool inStep_ = true;
    bool drained_ = false;
};

}  // namespace zul
