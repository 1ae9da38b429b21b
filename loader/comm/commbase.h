#pragma once
// The abstract link: writes one request frame, reads back one whole reply frame
// whose trailing XOR byte the link has verified. Links report failures only
// through their results and never show messages. Every operation is abstract:
// a link that cannot do something says so in its own result.
#include <cstdint>

#include "object.h"

namespace qmtools {

class CCommConfig;

class CCommBase : public CObject {
public:
    // Largest frame one Write may carry.
    virtual int GetMaxPacketSize() = 0;
    // Waits up to timeout (in the link's unit) for one reply frame; true only for
    // a whole frame with a good checksum. length receives its size.
    virtual bool Read(std::uint8_t* buffer, int& length, int timeout) = 0;
    // Releases what Open acquired; safe on a link that never (fully) opened.
    virtual bool Close() = 0;
    // Takes the link settings before Open.
    virtual bool SetConfig(const CCommConfig& config) = 0;
    virtual bool Open() = 0;
    // Sends the bytes in order as one frame.
    virtual bool Write(const std::uint8_t* data, int length, int timeout) = 0;
};

}  // namespace qmtools
