// Master mode: zul's RdOne/WrOne become Modbus requests to the PLC.
#pragma once

#include "link.h"
#include "modbuscore.h"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace zulmodbus {

class Master {
public:
    Master(const Settings& s, const HostLink& host);

    // zul's "RdOne" / "WrOne": 0 done, 2 time-out or no link, 3 refused,
    // 0x80 + code for a Modbus exception.
    int32_t Transfer(const RegRequest& r, uint8_t* buf, int32_t byteCount, bool write);

    // The counters, as the file shows them.
    std::string Report() const;

private:
    enum class Outcome { done, timeout, exception, linkLost };

    bool EnsureLink(Clock::time_point now);
    void DropLink();
    int32_t Broadcast(const Plan& p, uint8_t* buf);
    // `code`: the exception code of an exception, else the errno of the failure.
    Outcome RunChunk(const Plan& p, uint8_t unit, const Chunk& c, uint8_t* buf, bool write, int& code);
    // Sends `pdu` to `unit` and, unless it is a broadcast, waits for its own
    // reply (checked PDU into `reply`) until the response time-out is over,
    // counted from the send: a reply that drips in late is a time-out.
    Outcome Exchange(uint8_t unit, std::span<const uint8_t> pdu, std::vector<uint8_t>& reply, int& code);
    // Drops whatever came in since the last exchange; false when the link is gone.
    bool FlushStale(int fd, int& code);
    void ClearLine();
    void MaybeWriteStats(Clock::time_point now, bool force);

    Settings settings_;
    ModbusPtr ctx_;
    bool connected_ = false;
    Backoff reconnect_{milliseconds{500}, milliseconds{8000}};
    std::array<UnitState, 256> units_{};
    uint64_t connects_ = 0, linkFailures_ = 0, broadcasts_ = 0;
    uint64_t discarded_ = 0;  // stray frames and stale bytes dropped
    uint16_t transaction_ = 0;
    std::string lastLinkError_;
    HostLink host_;
    Clock::time_point statsWritten_{};
    bool statsDirty_ = true;
};

}  // namespace zulmodbus
