#include "workerqueue.h"

#include <QMetaObject>
#include <QObject>

namespace qmtools {

CUiChannel::CUiChannel(QObject* receiver)
    : receiver_(receiver)
{
}

void CUiChannel::Post(std::function<void()> call)
{
    // Posting under the lock: Close cannot slip in between the check and the
    // post, so nothing reaches a receiver that is being destroyed.
    std::lock_guard lock(mutex_);
    if (!closed_)
        QMetaObject::invokeMethod(receiver_, std::move(call), Qt::QueuedConnection);
}

void CUiChannel::PostAndWait(std::function<void(std::function<void()> finished)> call)
{
    auto done = std::make_shared<bool>(false);
    auto finished = [self = shared_from_this(), done] {
        {
            std::lock_guard lock(self->mutex_);
            *done = true;
        }
        self->changed_.notify_all();
    };
    Post([call = std::move(call), finished = std::move(finished)] { call(finished); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return *done || closed_; });
}

void CUiChannel::Close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace qmtools
