/*
 * Runs posted jobs in order on one worker thread; mutex_ guards the queue and both flags but is
 * released while a job executes, so Post need not wait for it.
 */
#include "downloadqueue.h"

namespace qmtools {

CDownloadQueue::CDownloadQueue()
    : thread_([this] { Run(); })
{
}

CDownloadQueue::~CDownloadQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    // Run retakes mutex_ after a job before it can see stopping_, so joining with the lock held
    // would deadlock.
    wake_.notify_all();
    thread_.join();
}

void CDownloadQueue::Post(Job job)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

std::size_t CDownloadQueue::Outstanding() const
{
    std::lock_guard lock(mutex_);
    return jobs_.size() + (running_ ? 1 : 0);
}

void CDownloadQueue::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set before unlocking, so Outstanding still counts the job already taken off jobs_.
        running_ = true;
        lock.unlock();
        job();
        job = nullptr;  // whatever the job holds goes before the next one starts
        lock.lock();
        running_ = false;
    }
}

}  // namespace qmtools
