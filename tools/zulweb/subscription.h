// The registers zulweb shows, kept logged on at a running zul and read from
// its data file. Everything zulweb knows of zul's registers comes through
// this one class; it is driven by one thread.
#pragma once

#include "zulclient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zulweb {

struct RegValue {
    bool have = false;            // read at least once
    std::vector<uint8_t> raw;
    uint8_t status = 0;           // the node's status: 0 not yet read, else the last device result
    uint64_t stampMs = 0;         // when zul last stored it (ms since the epoch)
    bool stale = false;           // zul went away and has not refreshed it since
};

class Subscription {
public:
    Subscription(std::string dir, zulctl::Client::Fifo fifo, std::vector<RegRequest> regs);
    ~Subscription();   // logs every register off
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // One round: notices zul coming and going, (re)logs on, reads every
    // value. The indices of the registers whose value, status or staleness changed.
    std::vector<size_t> Poll();
    const RegValue& value(size_t i) const;
    size_t size() const;
    bool zulUp() const;
    // Bytes of our requests that zul has not read from its FIFO yet (-1: not known).
    int fifoBacklog() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zulweb
