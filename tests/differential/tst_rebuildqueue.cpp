/*
 * Checks the order in which RebuildQueue hands out jobs: patches, whose memory shares one budget,
 * and other entries outside it. One test replays scripts of take and release calls on one thread;
 * the other blocks a second thread in take() and frees it by a release or by close().
 */
#include "rebuildqueue.h"

#include <QtTest>

#include <chrono>
#include <future>

namespace {

using Memories = QVector<quint64>;

// The patches get the ids 0, 1, ... in the order given; the other entries the ids after them.
RebuildQueue queueOf(const Memories& patches, int others, quint64 budget)
{
    QVector<RebuildQueue::Job> jobs;
    for (int i = 0; i < patches.size(); ++i) {
        RebuildQueue::Job job;
        job.id = i;
        job.patch = true;
        job.memory = patches.at(i);
        jobs.append(job);
    }
    QVector<int> rest;
    for (int i = 0; i < others; ++i) {
        rest.append(int(patches.size()) + i);
    }
    return RebuildQueue(jobs, rest, budget);
}

} // namespace

class TestRebuildQueue : public QObject
{
    Q_OBJECT

private slots:
    void handsOutWithinTheBudget_data();
    void handsOutWithinTheBudget();
    void wakesAThreadThatWaits_data();
    void wakesAThreadThatWaits();
};

void TestRebuildQueue::handsOutWithinTheBudget_data()
{
    QTest::addColumn<Memories>("patches");
    QTest::addColumn<int>("others");
    QTest::addColumn<quint64>("budget");
    // "take N": take() gives job N (-1: none is left); "release N": job N has ended.
    QTest::addColumn<QStringList>("steps");

    // 40 + 30 + 30 is exactly 100, so a sum equal to the budget still fits; only after the patches
    // does id 3, the one other entry, go out.
    QTest::newRow("patches within the budget go out together, before the rest")
        << Memories{40, 30, 30} << 1 << quint64(100)
        << QStringList{"take 0", "take 1", "take 2", "take 3", "take -1"};
    // 80 is out and 80 + 50 would pass 100, so patch 1 is skipped for ids 2 and 3 until release 0
    // makes room.
    QTest::newRow("a patch beyond the budget waits while the rest goes out")
        << Memories{80, 50} << 2 << quint64(100)
        << QStringList{"take 0", "take 2", "take 3", "release 0", "take 1", "take -1"};
    // With no other entries, a take while 60 is out would block, so the script releases first;
    // after that 60 + 30 fits.
    QTest::newRow("the budget is free again once a patch has ended")
        << Memories{60, 60, 30} << 0 << quint64(100)
        << QStringList{"take 0", "release 0", "take 1", "take 2", "release 1", "release 2",
                       "take -1"};
    // 150 goes out alone with nothing in use; while it is out, patch 1 is held back and only id 2
    // is handed out.
    QTest::newRow("a patch larger than the budget goes out alone")
        << Memories{150, 10} << 1 << quint64(100)
        << QStringList{"take 0", "take 2", "release 0", "take 1", "take -1"};
    QTest::newRow("entries without patches")
        << Memories{} << 2 << quint64(100) << QStringList{"take 0", "take 1", "take -1"};
}

void TestRebuildQueue::handsOutWithinTheBudget()
{
    QFETCH(Memories, patches);
    QFETCH(int, others);
    QFETCH(quint64, budget);
    QFETCH(QStringList, steps);

    RebuildQueue queue = queueOf(patches, others, budget);
    QHash<int, RebuildQueue::Job> taken;
    for (const QString& step : steps) {
        const QStringList parts = step.split(' ');
        const int id = parts.at(1).toInt();
        if (parts.at(0) == "take") {
            const RebuildQueue::Job job = queue.take();
            QVERIFY2(job.id == id, qPrintable(step + ", got " + QString::number(job.id)));
            taken.insert(job.id, job);
        } else {
            QVERIFY(taken.contains(id));
            // Gives back the very Job that take() returned, so the queue gets back the memory it
            // charged for it.
            queue.release(taken.value(id));
        }
    }
}

// A thread that finds only a patch beyond the budget left waits, and goes on when a patch
// ends or the queue is closed.
void TestRebuildQueue::wakesAThreadThatWaits_data()
{
    QTest::addColumn<bool>("close");
    QTest::addColumn<int>("expected");
    QTest::newRow("a patch ends") << false << 1;
    QTest::newRow("the queue is closed") << true << -1;
}

void TestRebuildQueue::wakesAThreadThatWaits()
{
    QFETCH(bool, close);
    QFETCH(int, expected);

    // After job 0 holds 80 of 100, patch 1 needs 50 and there are no other entries, so the next
    // take() has to wait.
    RebuildQueue queue = queueOf(Memories{80, 50}, 0, 100);
    const RebuildQueue::Job first = queue.take();
    QCOMPARE(first.id, 0);
    std::future<RebuildQueue::Job> waiting =
        std::async(std::launch::async, [&queue] { return queue.take(); });
    // Waits until the second thread is really blocked inside take(), so the release or close below
    // tests waking it, not a take that comes afterwards.
    QTRY_COMPARE(queue.waiting(), 1);
    if (close) {
        queue.close();
    } else {
        queue.release(first);
    }
    // Bounds a hang, should the thread never wake.
    QVERIFY(waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    // After close() the woken take() returns id -1; after a release there is room for 50 and it
    // returns patch 1.
    QCOMPARE(waiting.get().id, expected);
}

QTEST_GUILESS_MAIN(TestRebuildQueue)
#include "tst_rebuildqueue.moc"
