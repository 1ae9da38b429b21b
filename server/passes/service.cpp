#include "service.h"

#include "arch.h"
#include "comm.h"
#include "crashpoint.h"
#include "fastlist.h"
#include "logon.h"
#include "oper.h"
#include "portfolder.h"
#include "rtlist.h"
#include "safefile.h"
#include "wakeup.h"

#include <zul/results.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace zul {

namespace {

// How long a thread waits on its FIFO before it looks at incomplete bytes (a
// stop wakes it at once through the stop event).
constexpr int kFifoPollMs = 200;
// Clients write each message in one write, so its bytes follow each other at
// once: bytes that stay incomplete this long are not a message.
constexpr auto kIncompleteLimit = std::chrono::seconds(1);

class Dispatcher : public FifoHandler {
public:
    Dispatcher(Zul& z, FifoReceiver::Kind kind) : z_(z), kind_(kind) {}
    void OnRequest(const FifoRequest& h, std::span<const uint8_t> data) override {
        DispatchFifoRequest(z_, kind_, h, data);
    }
    void OnReload(std::span<const uint8_t, sizeof(ComInfo)> image) override { ReloadFromImage(z_, image); }

private:
    Zul& z_;
    FifoReceiver::Kind kind_;
};

// A FIFO opened for reading, with a write end of our own held open: a client
// that closes its end then leaves the reader waiting instead of reading
// end-of-file at full speed.
struct FifoEnds {
    int readFd = -1;
    int keepFd = -1;
    ~FifoEnds() {
        if (keepFd >= 0) ::close(keepFd);
        if (readFd >= 0) ::close(readFd);
    }
};

bool Stopping(const Zul& z) { return z.fifos.stop.load(); }

void SleepUnlessStopped(Zul& z, std::chrono::milliseconds d) {
    std::unique_lock lock(z.fifos.stopMutex);
    z.fifos.stopCv.wait_for(lock, d, [&] { return z.fifos.stop.load(); });
}

bool OpenFifo(Zul& z, const std::string& path, FifoEnds& ends) {
    while (!Stopping(z)) {
        // Non-blocking, so that the open neither waits for a client nor
        // keeps a stop request waiting.
        // Only zul's own FIFO, never one at the end of a symlink.
        ends.readFd = OpenOwnFifo(z.folders, path, O_RDONLY);
        if (ends.readFd >= 0) {
            ends.keepFd = OpenOwnFifo(z.folders, path, O_WRONLY);
            return true;
        }
        if (errno == ENOENT) {
            // Removed: the main loop makes it again (and says so) within its
            // next look at the port folder.
            SleepUnlessStopped(z, kPortEntryCheckSpacing);
            continue;
        }
        ZulLog("*ZUL*open fifo %s error\r\n", path.c_str());
        ZulPerror("open:");
        SleepUnlessStopped(z, std::chrono::seconds(1));
    }
    return false;
}

// One step: wait briefly for bytes, read what is there and handle every
// complete message. The gui FIFO also parses after a read error.
bool CheckRtList(Zul& z, int fd, FifoReceiver& rx) {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point lastBytes = Clock::now();
    const bool gui = rx.kind() == FifoReceiver::Kind::gui;
    Dispatcher handler(z, rx.kind());
    pollfd p[2] = {{fd, POLLIN, 0}, {z.fifos.stopEvent.fd, POLLIN, 0}};
    const int ready = ::poll(p, 2, kFifoPollMs);
    if (Stopping(z)) return false;
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        if (rx.Fill() > 0 && Clock::now() - lastBytes >= kIncompleteLimit) {
            rx.GiveUpIncomplete(handler);
            lastBytes = Clock::now();
        }
        return true;
    }
    std::array<uint8_t, kFifoReadBytes> bytes;
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n > 0) lastBytes = Clock::now();
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        SleepUnlessStopped(z, std::chrono::seconds(1));
        ZulLog(gui ? "Gui fifo nread=%d\n" : "Lnk fifo nread=%d\n", int(n));
        if (gui) rx.Receive({}, handler);
        return !Stopping(z);
    }
    if (n == 0) {
        // No writer at all (our own write end could not be opened): wait a
        // little instead of polling end-of-file at full speed.
        SleepUnlessStopped(z, std::chrono::milliseconds(kFifoPollMs));
        return !Stopping(z);
    }
    // A read that got less than it asked for emptied the FIFO: its bytes end
    // where a client's write ended.
    rx.Receive({bytes.data(), size_t(n)}, handler, size_t(n) < bytes.size());
    return true;
}

// At a stop: a fresh FIFO takes the old one's name, so that a client opening
// it from now on finds no reader and is told so at once instead of writing
// into a FIFO nobody will read again. False when it cannot be made.
bool SwapInFreshFifo(Zul& z, const std::string& path) {
    const std::string fresh = path + ".fresh";
    return MakeOwnFifo(z.folders, fresh) == 0 && RenameOwnEntry(z.folders, fresh, path) == 0;
}

// At a stop: the messages already in the FIFO are taken too, so that no
// client waits for an answer that never comes. Log-ons and log-offs are
// carried out (the stop stores the log-ons afterwards); one-shot requests are
// answered with kResStopping. With `swapped` (a fresh FIFO has its name and
// our own write end is closed) it also waits for the message of a client that
// opened the old FIFO just before: until no client holds it open, or nothing
// came for a moment (a client may hold it open for good to watch zul).
// Bounded, so that clients that go on writing cannot hold the stop up.
void TakeWhatIsLeft(Zul& z, int fd, FifoReceiver& rx, bool swapped) {
    // A read can carry a few hundred log-ons, each a list-file operation: the
    // time is bounded too, not only the count of reads.
    constexpr int kMaxReads = 64;
    constexpr auto kMaxTime = std::chrono::milliseconds(500);
    // A client writes its message right after it opened the FIFO.
    constexpr auto kQuiet = std::chrono::milliseconds(20);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kMaxTime;
    auto lastBytes = Clock::now();
    Dispatcher handler(z, rx.kind());
    std::array<uint8_t, kFifoReadBytes> bytes;
    for (int reads = 0; reads < kMaxReads && Clock::now() < deadline;) {
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n > 0) {
            ++reads;
            lastBytes = Clock::now();
            rx.Receive({bytes.data(), size_t(n)}, handler, size_t(n) < bytes.size());
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // 0: no client holds the FIFO open any more; EAGAIN: empty for now.
        if (n == 0 || !swapped || errno != EAGAIN || Clock::now() - lastBytes >= kQuiet) break;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5);
    }
}

// A FIFO that was removed (alone or with the port folder) or replaced is
// opened again at its path, where clients now write (the main loop makes it
// again, portfolder.h); looked at as often as the main loop looks at it.
bool StillOurFifo(int fd, const std::string& path) {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point lastLook = Clock::now();
    if (Clock::now() - lastLook < kPortEntryCheckSpacing) return true;
    lastLook = Clock::now();
    return !FifoReplaced(fd, path);
}

void ServiceThread(Zul& z, FifoReceiver::Kind kind) {
    const bool gui = kind == FifoReceiver::Kind::gui;
    const std::string& path = gui ? z.paths.GuiFifo : z.paths.LnkFifo;
    bool serving = true;
    while (serving) {
        FifoEnds ends;
        if (!OpenFifo(z, path, ends)) return;
        (gui ? z.fifos.GuiFifo_fd : z.fifos.LnkFifo_fd) = ends.readFd;
        ZulLog(gui ? "*ZUL*---->guififo=%d\r\n" : "*ZUL*---->lnkfifo=%d\r\n", ends.readFd);
        FifoReceiver rx(kind);
        while ((serving = gui ? CheckGuiRtList(z, ends.readFd, rx) : CheckLnkRtList(z, ends.readFd, rx)) &&
               StillOurFifo(ends.readFd, path)) {
        }
        if (!serving) {
            const bool swapped = SwapInFreshFifo(z, path);
            if (swapped && ends.keepFd >= 0) {
                ::close(ends.keepFd);
                ends.keepFd = -1;
            }
            TakeWhatIsLeft(z, ends.readFd, rx, swapped);
            // Test hook: the moment between the last read and the close.
            PausePoint("fifo.taken");
        }
        (gui ? z.fifos.GuiFifo_fd : z.fifos.LnkFifo_fd) = -1;
    }
}

}  // namespace

bool CheckGuiRtList(Zul& z, int fd, FifoReceiver& rx) { return CheckRtList(z, fd, rx); }
bool CheckLnkRtList(Zul& z, int fd, FifoReceiver& rx) { return CheckRtList(z, fd, rx); }

void DispatchFifoRequest(Zul& z, FifoReceiver::Kind kind, const FifoRequest& h, std::span<const uint8_t> data) {
    const bool gui = kind == FifoReceiver::Kind::gui;
    const RegRequest req = h.request;
    switch (h.cmd) {
    case kCmdLogOn:
    case kCmdLogOff: {
        const bool on = h.cmd == kCmdLogOn;
        if (gui) z.loop.LogOnAmount += on ? 1 : -1;
        if (h.OFFSET == 0) {
            if (!gui) ZulLog("*ZUL*OFFSET=%d, add orglist\r\n", int(h.OFFSET));
            LogOnOff2OrgList(z, req, on ? 1 : 2, h.FILENO);
        } else if (on) {
            AddFastIndex(z, req, h.FILENO, int32_t(h.OFFSET));
        } else {
            DelFastIndex(z, h.FILENO, &req);
        }
        break;
    }
    case kCmdRead:
    case kCmdReadChangeWrite:
    case kCmdWrite: {
        const uint16_t kind = h.cmd == kCmdRead    ? uint16_t(kRtKindRead)
                              : h.cmd == kCmdWrite ? uint16_t(kRtKindWrite)
                                                   : uint16_t(h.cmdArg << 8 | kRtKindRdChgWr);
        // A request read while zul stops is not served, but answered.
        if (Stopping(z))
            WriteBackRtDataWhenError(z, h.FILENO, kResStopping, req, kind);
        else
            AddRtList(z, req, kind, h.FILENO, data);
        break;
    }
    default:
        return;   // 4, 5 and unknown commands are consumed without effect
    }
    WakeMainLoop(z);
}

void ReloadFromImage(Zul& z, std::span<const uint8_t, sizeof(ComInfo)> image) {
    ZulLog("*ZUL*reload cominfo\r");
    uint32_t ip;
    std::memcpy(&ip, image.data() + offsetof(ComInfo, baudRate), sizeof ip);
    ZulLog("*ZUL*IP=%x\r\n", ip);
    ReloadComInfo(z, ip);
}

void gui_service_thread(Zul& z) {
    {
        // The real-time list must be empty and valid before anything is
        // queued; the lnk thread may already have queued an entry, which a
        // blind reset would lose.
        std::unique_lock lock(z.lists.rt_rwlock);
        if (z.lists.GuiListHead.count == 0) z.lists.GuiListHead = {0, 1, 0, 0};
    }
    ServiceThread(z, FifoReceiver::Kind::gui);
}

void lnk_service_thread(Zul& z) { ServiceThread(z, FifoReceiver::Kind::lnk); }

}  // namespace zul
