/*
 * Runs one non-blocking TCP socket to a CPU, with poll supplying the waiting. Open connects,
 * exchanges the COTP connect frames and negotiates the PDU size; Exchange then sends one PDU and
 * reads one frame back. Both are built on SendAll and ReceiveFrame, which try the socket first and
 * call Wait when it is not ready. The same absolute deadline is handed down through the steps, so
 * the time is shared between them. A time-out or failure closes the socket and leaves its reason
 * in error_, after which Open is needed again.
 */
#include "s7link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zuls7 {

// Close leaves error_ alone, so the reason can still be read after the link is down. Callers build
// the text from errno before the call, as closing may change errno.
Link::Status Link::Fail(const std::string& why) {
    error_ = why;
    Close();
    return Status::failed;
}

// May be called repeatedly: fd_ is -1 after the first call. The PDU size goes too, since it
// belongs to the connection that negotiated it.
void Link::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pduSize_ = 0;
}

Link::Status Link::Wait(short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each turn, so interrupted or capped polls do not extend the deadline.
        // Less than one millisecond left rounds to 0 and counts as a time-out.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error_ = "no answer in time";
            // Closing on a time-out means that a late reply cannot be taken for the answer to the
            // next request.
            Close();
            return Status::timeout;
        }
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, int(std::min<long long>(left, 60000)));
        // Errors and hang-ups also make poll return above 0. They count as ready here, and the
        // send, recv or SO_ERROR query that follows reports them.
        if (n > 0) return Status::ok;
        if (n < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    }
}

Link::Status Link::SendAll(const Bytes& frame, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE, which would by default end the process.
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Fail(std::string("send: ") + std::strerror(errno));
        if (const Status st = Wait(POLLOUT, deadline); st != Status::ok) return st;
    }
    return Status::ok;
}

Link::Status Link::ReceiveFrame(Bytes& frame, Clock::time_point deadline) {
    frame.assign(kTpktHeader, 0);
    // At first only the header is wanted; its length field then sets the full size. Reading no
    // further than that leaves bytes of a following frame in the socket.
    std::size_t have = 0, want = kTpktHeader;
    while (have < want) {
        const ssize_t n = ::recv(fd_, frame.data() + have, want - have, 0);
        if (n == 0) return Fail("connection closed by the peer");
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return Fail(std::string("recv: ") + std::strerror(errno));
            if (const Status st = Wait(POLLIN, deadline); st != Status::ok) return st;
            continue;
        }
        have += std::size_t(n);
        // True once per frame, as an accepted length is larger than the header and `want` grows
        // past it.
        if (have == kTpktHeader && want == kTpktHeader) {
            want = TpktLength(frame);
            if (want == 0) return Fail("not an ISO-on-TCP frame");
            frame.resize(want);
        }
    }
    return Status::ok;
}

Link::Status Link::Open(const Settings& s, Clock::time_point deadline) {
    Close();
    in_addr addr{};
    // An all-zero address parses well but names no PLC, so it is refused along with text that is
    // no address.
    if (::inet_pton(AF_INET, s.host.c_str(), &addr) != 1 || addr.s_addr == 0)
        return Fail("no PLC address (bytes 16..19 are 0)");
    // Non-blocking, so that connect returns at once with EINPROGRESS and Wait can hold it to the
    // deadline.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s.tcpPort);
    sa.sin_addr = addr;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return Fail(std::string("connect: ") + std::strerror(errno));
        if (const Status st = Wait(POLLOUT, deadline); st != Status::ok) return st;
        // A writable socket only means that the attempt has ended. SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return Fail(std::string("connect: ") + std::strerror(err));
    }

    Bytes frame;
    if (const Status st = SendAll(ConnectRequest(s.localTsap, s.remoteTsap), deadline); st != Status::ok) return st;
    if (const Status st = ReceiveFrame(frame, deadline); st != Status::ok) return st;
    if (!IsConnectConfirm(frame)) return Fail("connection refused by the CPU (TSAP, rack or slot?)");

    // Setup is the first S7 message on the connection and takes a reference like later requests;
    // ParseSetupReply checks that the reply carries it.
    const uint16_t ref = NextRef();
    if (const Status st = SendAll(DataFrame(SetupRequest(ref, s.pduWish)), deadline); st != Status::ok) return st;
    if (const Status st = ReceiveFrame(frame, deadline); st != Status::ok) return st;
    const std::optional<uint16_t> size = ParseSetupReply(PduOf(frame), ref);
    if (!size) return Fail("setup communication refused");
    // A CPU that offers more than we asked for is held to our wish.
    pduSize_ = std::min(*size, s.pduWish);
    // Drops the reason left by an earlier failure, now that the link is up.
    error_.clear();
    return Status::ok;
}

// The reply is returned without a look at its PDU reference or function; ParseReadReply and
// ParseWriteReply check those. The size of `pdu` is not checked against PduSize() either, so the
// caller must have packed it to fit.
Link::Status Link::Exchange(const Bytes& pdu, Bytes& reply, Clock::time_point deadline) {
    if (fd_ < 0) return Fail("not connected");
    if (const Status st = SendAll(DataFrame(pdu), deadline); st != Status::ok) return st;
    Bytes frame;
    if (const Status st = ReceiveFrame(frame, deadline); st != Status::ok) return st;
    const auto body = PduOf(frame);
    if (body.empty()) return Fail("not an S7 data frame");
    reply.assign(body.begin(), body.end());
    return Status::ok;
}

}  // namespace zuls7
