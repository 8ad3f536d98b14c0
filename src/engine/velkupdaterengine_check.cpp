#include "velkupdaterengine.h"

#include "update.h"
#include "updateanswerreader.h"
#include "updatecheckparts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QProcess>

namespace {

QString checkTitle()
{
    return QCoreApplication::translate("translation", "Check updates", "nc");
}

// Runs the client program for its update query. The wait is bounded: a client that hangs is
// ended and whatever it printed so far is used.
QByteArray runClient(const QString& program, int waitMs)
{
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(program, QStringList{QStringLiteral("-updatequery")}, QIODevice::ReadWrite);
    const QDeadlineTimer deadline(waitMs);
    if (!client.waitForStarted(static_cast<int>(deadline.remainingTime()))) {
        return client.readAll();
    }
    // A client that reads its input gets end-of-file instead of waiting for it forever.
    client.closeWriteChannel();
    if (!client.waitForFinished(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 0)))) {
        client.kill();
        client.waitForFinished(5000);
    }
    return client.readAll();
}

} // namespace

bool VelkUpdaterEngine::checkUpdates()
{
    const QByteArray output =
        runClient(env.applicationDirPath + QStringLiteral("/velk"), limits.clientMs);
    const QByteArray query = UpdateCheck::encodeQuery(UpdateCheck::extractQueryBlock(output));

    qDeleteAll(updates);
    updates.clear();

    // A socket left connected by an earlier check must not mix two answers.
    socket.abort();
    // The whole answer has to arrive within its time from here on: a server that trickles a
    // byte now and then must not keep the check going for days.
    const QDeadlineTimer answerDeadline(limits.answerTotalMs);
    socket.connectToHost(serverHost, serverPort, QIODevice::ReadWrite);
    if (!socket.waitForConnected(limits.connectMs)) {
        env.message(UserPrompt::Kind::Critical, checkTitle(),
                    QCoreApplication::translate(
                        "translation",
                        "Couldn't connect to update server. Check your internet connection.",
                        "nc"));
        return false;
    }

    socket.write(query);
    const QDeadlineTimer writeDeadline(limits.writeMs);
    while (socket.bytesToWrite() > 0 && !writeDeadline.hasExpired()) {
        if (!socket.waitForBytesWritten(static_cast<int>(writeDeadline.remainingTime()))) {
            break;
        }
    }

    const QString communicationError = QCoreApplication::translate(
        "translation",
        "An error occured while comunicating update server. Check your internet connection.", "nc");
    UpdateAnswerReader answer(limits.maxAnswerBytes);
    while (answer.state() == UpdateAnswerReader::State::Incomplete) {
        // Data may already be buffered (it can arrive while the query is written); waiting
        // for more then would hang on a server that has said everything.
        if (socket.bytesAvailable() == 0) {
            const qint64 left = answerDeadline.remainingTime();
            if (left <= 0 ||
                !socket.waitForReadyRead(static_cast<int>(qMin<qint64>(limits.readMs, left)))) {
                env.message(UserPrompt::Kind::Critical, checkTitle(), communicationError);
                return false;
            }
        }
        answer.addData(socket.readAll());
    }

    QDomDocument document;
    if (answer.state() != UpdateAnswerReader::State::Complete ||
        !document.setContent(answer.data(), false)) {
        env.message(UserPrompt::Kind::Critical, checkTitle(), communicationError);
        return false;
    }
    updates = UpdateCheck::readUpdates(document);
    return true;
}
