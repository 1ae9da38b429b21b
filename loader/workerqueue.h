#pragma once
// The two pieces that keep the download workers away from the widgets:
// one worker thread that runs downloads one after another, and a channel that
// carries a worker's requests to the dialog's thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace qmtools {

// Runs posted jobs one at a time, in the order posted, on a thread of its own.
// There is one USB panel, so a second download queues behind the running one
// instead of opening a second link to the same device.
class CDownloadQueue {
public:
    using Job = std::function<void()>;

    CDownloadQueue();
    // Drops the jobs that have not started and waits for the running one.
    ~CDownloadQueue();
    CDownloadQueue(const CDownloadQueue&) = delete;
    CDownloadQueue& operator=(const CDownloadQueue&) = delete;

    void Post(Job job);
    // Jobs waiting plus the one running.
    std::size_t Outstanding() const;

private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

// Carries calls from worker threads to the thread of a receiver object, as
// queued calls. Once closed (the receiver is going away) nothing more is
// posted and nobody waits any longer.
class CUiChannel : public std::enable_shared_from_this<CUiChannel> {
public:
    explicit CUiChannel(QObject* receiver);

    // Runs call on the receiver's thread, later; dropped once closed.
    void Post(std::function<void()> call);
    // Runs call on the receiver's thread and waits until call's argument has
    // been called (e.g. when a message box has closed) or the channel closes.
    void PostAndWait(std::function<void(std::function<void()> finished)> call);
    // Called on the receiver's thread before the receiver is destroyed.
    void Close();

private:
    QObject* receiver_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};

}  // namespace qmtools
