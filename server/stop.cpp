#include "stop.h"

#include "arch.h"
#include "comm.h"
#include "datafile.h"
#include "logonfile.h"
#include "oper.h"
#include "rtlist.h"

#include <zul/results.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace zul {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

extern "C" void OnStopSignal(int sig) {
    int none = 0;
    if (g_stopSignal.compare_exchange_strong(none, sig)) return;
    // Already stopping: end now, as if no handler were installed.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

void InstallStopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // Restarted calls keep an interrupted file lock or write from failing.
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
}

void AcceptStopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int StopSignal() { return g_stopSignal.load(); }

int StopServer(Zul& z, ServiceThreads& threads) {
    ZulLog("*ZUL*signal %d, stopping\r\n", StopSignal());
    RequestServiceStop(z);
    // Each service thread finishes the message it is on and takes what is
    // left in its FIFO (stop.h) before it ends.
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    // One-shot requests still queued are answered, not left to their
    // clients' time-outs.
    AnswerQueuedWithError(z, kResStopping);
    SaveLogOns(z);   // the log-ons taken since the last cycle
    SyncListFiles(z);
    std::lock_guard files(z.lists.fileMutex);
    PlcDestroy(z);
    ZulLog("*ZUL*stopped\r\n");
    return 0;
}

}  // namespace zul
