/*
 * Checks that queued jobs run singly and in order, and that calls sent through the channel run on
 * the receiver's thread. In the channel tests the receiver lives on the test's own thread and a
 * std::thread plays the worker. A posted call can therefore run only when the test thread handles
 * events, which QTRY_VERIFY does while it waits.
 */
#include "workerqueue.h"

#include <QThread>
#include <QtTest>
#include <atomic>
#include <future>
#include <vector>

#include "guitestmain.h"

using namespace qmtools;

class WorkerQueueTest : public QObject {
    Q_OBJECT

private slots:
    void jobsRunOneAtATimeInOrder();
    void postedCallsRunOnTheReceiversThread();
    void waitEndsWhenTheCallReportsFinished();
    void closingReleasesAWaitingWorkerAndDropsLaterCalls();
};

void WorkerQueueTest::jobsRunOneAtATimeInOrder()
{
    std::vector<int> order;  // written by the worker only, read after the last job
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> allDone;
    {
        CDownloadQueue queue;
        const int jobs = 50;
        for (int i = 0; i < jobs; ++i) {
            queue.Post([&, i] {
                // fetch_add gives the count before the increment, so anything but 0 means another
                // job is still inside.
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                order.push_back(i);
                QThread::yieldCurrentThread();
                running.fetch_sub(1);
                if (i == jobs - 1)
                    allDone.set_value();
            });
        }
        // The last job signals after its push_back, so order is complete and no longer written
        // when it is read below.
        allDone.get_future().wait();
    }
    QVERIFY(!overlapped);
    QCOMPARE(order.size(), std::size_t{50});
    for (int i = 0; i < 50; ++i)
        QCOMPARE(order[i], i);
}

void WorkerQueueTest::postedCallsRunOnTheReceiversThread()
{
    QObject receiver;
    auto channel = std::make_shared<CUiChannel>(&receiver);
    std::atomic<bool> ran{false};
    QThread* ranOn = nullptr;
    std::thread worker([&] {
        channel->Post([&] {
            ranOn = QThread::currentThread();
            ran = true;
        });
    });
    // Joining handles no events, so the call is certainly posted and still waiting when ran is
    // checked.
    worker.join();
    QVERIFY(!ran);  // queued, not run on the worker
    QTRY_VERIFY(ran);
    QCOMPARE(ranOn, receiver.thread());
}

void WorkerQueueTest::waitEndsWhenTheCallReportsFinished()
{
    QObject receiver;
    auto channel = std::make_shared<CUiChannel>(&receiver);
    std::function<void()> finish;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        channel->PostAndWait([&](std::function<void()> finished) { finish = std::move(finished); });
        returned = true;
    });
    // The call only stores finished and returns; the worker stays blocked until the test calls it.
    QTRY_VERIFY(finish != nullptr);
    QVERIFY(!returned);  // still waiting: nobody has reported the end yet
    finish();
    worker.join();
    QVERIFY(returned);
}

void WorkerQueueTest::closingReleasesAWaitingWorkerAndDropsLaterCalls()
{
    QObject receiver;
    auto channel = std::make_shared<CUiChannel>(&receiver);
    std::atomic<bool> called{false};
    std::thread worker([&] {
        // The call never reports finished: only closing the channel ends the wait.
        channel->PostAndWait([&](std::function<void()>) { called = true; });
    });
    QTRY_VERIFY(called);
    channel->Close();
    worker.join();

    bool lateCallRan = false;
    channel->Post([&] { lateCallRan = true; });
    // Gives a wrongly queued call its chance to run, so that the check below means something.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(!lateCallRan);
    channel->PostAndWait([](std::function<void()>) {});  // returns at once
}

QMTOOLS_QTEST_MAIN(WorkerQueueTest)
#include "workerqueue_test.moc"
