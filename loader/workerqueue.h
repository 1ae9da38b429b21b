#pragma once
// The two pieces that keep the download workers away from the widgets:
// one worker thread that runs downloads one after another (downloadqueue.h),
// and a channel that carries a worker's requests to the dialog's thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "downloadqueue.h"

class QObject;

namespace qmtools {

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
