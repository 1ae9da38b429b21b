// Slave ("service") mode: an external Modbus master reads and writes the
// panel's own registers, coils and discrete inputs on LB, holding and input
// registers on LW, through zul's UserOper callbacks. Each "Loop" waits for
// the line at most the configured time and serves every request already
// waiting; "PollFd" names a descriptor zul can wait on between two "Loop"s.
#pragma once

#include "link.h"
#include "modbuscore.h"
#include "rtuframe.h"

#include <sys/epoll.h>

#include <span>
#include <string>
#include <vector>

namespace zulmodbus {

enum class Served { answered, ignored, replyFailed };

// Serves one request `adu` (a whole frame: MBAP header or unit id first, CRC
// included on RTU) for unit `ownUnit`; the reply goes out through `ctx`;
// `trailerLength` is 2 for the CRC of RTU, else 0. Requests for other units
// are ignored, broadcasts (unit 0) are carried out without a reply.
Served ServeRequest(modbus_t* ctx, std::span<const uint8_t> adu, int headerLength, int trailerLength,
                    uint16_t ownUnit, uint32_t addressOffset, const UserOper& ops);

// One master's TCP connection: its own buffer, so that a master that sends a
// request slowly or in pieces holds up nobody else.
struct Connection {
    int fd = -1;
    std::vector<uint8_t> in;          // bytes of requests not yet complete
    Clock::time_point lastActive{};   // last byte in or reply out
    Clock::time_point frameStart{};   // first byte of the request in progress
};

class Slave {
public:
    Slave(const Settings& s, const HostLink& host);
    ~Slave();
    Slave(const Slave&) = delete;
    Slave& operator=(const Slave&) = delete;

    // One "Loop": 0, or 2 when the line cannot be opened (retried later).
    int32_t Loop(const ComInfo& ci, const UserOper& ops);
    // A descriptor readable when the next Loop has work (a request, a master
    // connecting, bytes on the serial line); -1 while the line is closed.
    int PollFd() const;

private:
    bool Open(Clock::time_point now);
    int32_t LoopTcp(const ComInfo& ci, const UserOper& ops);
    void AcceptAll(Clock::time_point now);
    // Reads what the connection has and serves its complete requests;
    // false when it is to be closed.
    bool ServeConnection(Connection& c, const ComInfo& ci, const UserOper& ops, Clock::time_point now);
    // Closes connections that stay silent or send a request too slowly.
    void DropExpired(Clock::time_point now);
    void Close(std::size_t index);
    // Serves what the ready descriptors of one epoll round bring.
    void ServeReady(const struct epoll_event* events, int n, const ComInfo& ci, const UserOper& ops);
    int32_t LoopRtu(const ComInfo& ci, const UserOper& ops);
    void WriteStats(Clock::time_point now, bool force);

    Settings settings_;
    ModbusPtr ctx_;
    int listenFd_ = -1;
    int epollFd_ = -1;  // the listening socket and every connection (TCP)
    bool open_ = false;
    std::vector<Connection> clients_;
    RtuFrameAssembler frames_;
    Backoff reopen_{milliseconds{500}, milliseconds{8000}};
    uint64_t served_ = 0, ignored_ = 0, dropped_ = 0;
    std::string lastError_;
    HostLink host_;
    Clock::time_point statsWritten_{};
};

}  // namespace zulmodbus
