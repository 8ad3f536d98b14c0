#include "promptrelay.h"
#include "recordingprompt.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

class TestPromptRelay : public QObject
{
    Q_OBJECT

private slots:
    // A worker's message or question is put to the prompt on the thread that made the relay,
    // while that thread turns its event loop, and the answer goes back to the worker.
    void workerCallsReachOwningThread_data()
    {
        QTest::addColumn<bool>("question");
        QTest::addColumn<bool>("answer");
        QTest::newRow("message") << false << false;
        QTest::newRow("retry") << true << true;
        QTest::newRow("abort") << true << false;
    }

    void workerCallsReachOwningThread()
    {
        QFETCH(bool, question);
        QFETCH(bool, answer);
        RecordingPrompt prompt;
        prompt.retryAnswers = {answer};
        QThread* promptThread = nullptr;
        prompt.onEntry = [&](const RecordingPrompt::Entry&) {
            promptThread = QThread::currentThread();
        };
        PromptRelay relay(&prompt);

        bool got = !answer;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            if (question) {
                got = relay.askRetry(QStringLiteral("Update"), QStringLiteral("Failed core"));
            } else {
                relay.showMessage(UserPrompt::Kind::Critical, QStringLiteral("Update"),
                                  QStringLiteral("Cannot write"));
            }
        }));
        QSignalSpy ended(worker.get(), &QThread::finished);
        worker->start();
        QVERIFY(ended.wait());
        worker->wait();

        QCOMPARE(promptThread, QThread::currentThread());
        QCOMPARE(prompt.entries.size(), 1);
        QCOMPARE(prompt.entries.at(0).question, question);
        QCOMPARE(prompt.entries.at(0).text,
                 question ? QStringLiteral("Failed core") : QStringLiteral("Cannot write"));
        QCOMPARE(prompt.entries.at(0).kind,
                 question ? UserPrompt::Kind::Warning : UserPrompt::Kind::Critical);
        if (question) {
            QCOMPARE(got, answer);
        }
    }

    // On its own thread the relay calls straight through: a run without a worker needs no
    // event loop to ask.
    void owningThreadCallsGoStraightThrough()
    {
        RecordingPrompt prompt;
        prompt.retryAnswers = {true};
        PromptRelay relay(&prompt);
        QVERIFY(relay.askRetry(QStringLiteral("Update"), QStringLiteral("Failed core")));
        relay.showMessage(UserPrompt::Kind::Information, QStringLiteral("Update"),
                          QStringLiteral("Done"));
        QCOMPARE(prompt.texts(), (QStringList{"Failed core", "Done"}));
    }
};

QTEST_GUILESS_MAIN(TestPromptRelay)
#include "tst_promptrelay.moc"
