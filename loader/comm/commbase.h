#pragma once
// The abstract link: writes one request frame, reads back one whole reply frame
// whose trailing XOR byte the link has verified. Links report failures only
// through their results and never show messages.
#include <cstdint>

#include "object.h"

class CCommConfig;

class CCommBase : public CObject {
public:
    const char* GetRuntimeClassName() const override { return "CCommBase"; }

    // Largest frame one Write may carry.
    virtual int GetMaxPacketSize();
    // Waits up to timeout (in the link's unit) for one reply frame; true only for
    // a whole frame with a good checksum. length receives its size.
    virtual bool Read(std::uint8_t* buffer, int& length, int timeout);
    // A second read operation kept for the interface; nothing calls it.
    virtual bool ReadCrc(std::uint8_t* buffer, int& length, int timeout);
    // Releases what Open acquired; safe on a link that never (fully) opened.
    virtual bool Close();
    virtual bool SetConfig(CCommConfig& config);
    virtual bool Open();
    // Sends the bytes in order as one frame.
    virtual bool Write(const std::uint8_t* data, int length, int timeout);
};
