// One ISO-on-TCP connection to a CPU: connect (TCP, COTP with the TSAPs, S7
// setup communication) and exchange PDUs, each step within a deadline that
// bytes arriving slowly do not extend.
#pragma once

#include "s7core.h"

#include <string>

namespace zuls7 {

class Link {
public:
    Link() = default;
    ~Link() { Close(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    enum class Status { ok, timeout, failed };

    // Connects and negotiates the PDU size, all before `deadline`.
    Status Open(const Settings& s, Clock::time_point deadline);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    uint16_t PduSize() const { return pduSize_; }
    // A new PDU reference for the next request (never 0).
    uint16_t NextRef() { return ++ref_ ? ref_ : ++ref_; }

    // Sends `pdu` and receives the reply PDU into `reply`, before `deadline`.
    Status Exchange(const Bytes& pdu, Bytes& reply, Clock::time_point deadline);

    // Why the last step failed (for the counters file).
    const std::string& Error() const { return error_; }

private:
    Status SendAll(const Bytes& frame, Clock::time_point deadline);
    Status ReceiveFrame(Bytes& frame, Clock::time_point deadline);
    Status Wait(short events, Clock::time_point deadline);
    Status Fail(const std::string& why);

    int fd_ = -1;
    uint16_t pduSize_ = 0;
    uint16_t ref_ = 0;
    std::string error_;
};

}  // namespace zuls7
