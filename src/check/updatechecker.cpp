/*
 * Runs one update check as a chain of event-loop callbacks: the client process is started, and
 * once it finishes its output yields the query; the proxy is then resolved, a direct socket or a
 * libcurl tunnel is opened, the query is written, and the answer is fed to the reader until it is
 * complete or refused. Four single-shot timers bound the waits, and fail and succeed stop them
 * all. Every callback checks the shared flag done, so signals arriving after the end change
 * nothing and finished is emitted once. clientDone does the same for the process's signals.
 */
#include "updatechecker.h"

#include "outsidetext.h"
#include "runtrace.h"
#include "transfer.h"
#include "update.h"
#include "updatecheckparts.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QFileInfo>
#include <QNetworkProxy>

#include <unistd.h>

namespace {

QString communicationError()
{
    return QCoreApplication::translate("translation",
                                       "An error occurred while communicating with the update "
                                       "server. Check your internet connection.",
                                       "nc");
}

// Rounds milliseconds up to whole seconds, never below 1: 30000 gives 30, 1500 gives 2, 0 gives 1.
int seconds(int ms)
{
    return qMax(1, (ms + 999) / 1000);
}

} // namespace

UpdateChecker::UpdateChecker(const QString& clientProgram, const QString& host, quint16 port,
                             const Limits& limits, const ProxyResolver& proxies, QObject* parent)
    : QObject(parent), clientProgram(clientProgram), host(host), port(port), limits(limits),
      proxies(proxies), answer(limits.maxAnswerBytes)
{
    // Each timer fires once per start; starting a running timer again moves its deadline, which
    // readAnswer relies on.
    for (QTimer* timer : {&clientTimer, &connectTimer, &readTimer, &totalTimer}) {
        timer->setSingleShot(true);
    }
    connect(&clientTimer, &QTimer::timeout, this, &UpdateChecker::clientTimedOut);
    // The connect deadline runs through the proxy lookup, the tunnel and a direct connect alike;
    // fail then cancels the tunnel or aborts the socket.
    connect(&connectTimer, &QTimer::timeout, this, [this] {
        fail(QCoreApplication::translate(
                 "translation",
                 "Couldn't connect to update server %1 within %2 seconds. Check your internet "
                 "connection.",
                 "nc")
                 .arg(serverName())
                 .arg(seconds(this->limits.connectMs)));
    });
    // readTimer is restarted on every chunk and totalTimer is not, so a trickling answer is still
    // cut off. Both share one handler, which uses anyAnswer to tell silence from a stalled answer.
    connect(&readTimer, &QTimer::timeout, this, &UpdateChecker::answerTimedOut);
    connect(&totalTimer, &QTimer::timeout, this, &UpdateChecker::answerTimedOut);

    // With merged channels, readAll returns the client's error output too, so the query block is
    // searched for in both.
    client.setProcessChannelMode(QProcess::MergedChannels);
    connect(&client, &QProcess::errorOccurred, this, &UpdateChecker::clientFailed);
    connect(&client, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &UpdateChecker::clientFinished);

    connect(&socket, &QTcpSocket::connected, this, &UpdateChecker::connected);
    connect(&socket, &QTcpSocket::readyRead, this, &UpdateChecker::readAnswer);
    connect(&socket, &QAbstractSocket::errorOccurred, this, &UpdateChecker::socketFailed);
}

// Signals are cut first so that killing the client or tearing down the socket here calls no slot
// on an object being destroyed. Records not taken with takeUpdates are deleted here.
UpdateChecker::~UpdateChecker()
{
    client.disconnect(this);
    socket.disconnect(this);
    delete tunnel;
    if (client.state() != QProcess::NotRunning) {
        client.kill();
        client.waitForFinished(5000);
    }
    qDeleteAll(updates);
}

void UpdateChecker::start()
{
    RunTrace::mark("client starting");
    client.start(clientProgram, QStringList{QStringLiteral("-updatequery")}, QIODevice::ReadWrite);
    RunTrace::mark("client started");
    // A client that reads its input gets end-of-file instead of waiting for it forever.
    client.closeWriteChannel();
    // The client deadline counts from the start; clientTimedOut only kills, and clientFinished
    // then reports it.
    clientTimer.start(limits.clientMs);
}

QVector<Update*> UpdateChecker::takeUpdates()
{
    // Ownership moves to the caller: the list is cleared so the destructor does not delete these,
    // and a second call returns nothing.
    QVector<Update*> result = updates;
    updates.clear();
    return result;
}

QString UpdateChecker::serverName() const
{
    return QStringLiteral("%1 (port %2)").arg(host).arg(port);
}

void UpdateChecker::clientFailed(QProcess::ProcessError failure)
{
    // Other errors, such as the crash caused by the timeout's kill, are followed by the finished
    // signal, which clientFinished judges.
    if (clientDone || failure != QProcess::FailedToStart) {
        return; // crashes and our own kill are judged when the process has finished
    }
    clientDone = true;
    clientTimer.stop();
    const QFileInfo info(clientProgram);
    // A missing file gets its own message; a file that exists but could not run gets the process's
    // error text.
    if (!info.exists()) {
        fail(QCoreApplication::translate(
                 "translation", "The update check needs the client program %1, which is missing.",
                 "nc")
                 .arg(clientProgram));
    } else {
        fail(QCoreApplication::translate("translation",
                                         "The client program %1 could not be started: %2", "nc")
                 .arg(clientProgram, client.errorString()));
    }
}

void UpdateChecker::clientTimedOut()
{
    if (clientDone) {
        return;
    }
    // clientFinished, which follows the kill, sees this flag and reports the timeout instead of a
    // crash.
    clientCutOff = true;
    client.kill();
}

void UpdateChecker::clientFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (clientDone) {
        return;
    }
    clientDone = true;
    clientTimer.stop();
    RunTrace::mark("client finished");
    QString failure;
    // The cut-off is checked first because a killed process also reports CrashExit.
    if (clientCutOff) {
        failure = QCoreApplication::translate("translation",
                                              "it printed no update query within %1 seconds", "nc")
                      .arg(seconds(limits.clientMs));
    } else if (exitStatus == QProcess::CrashExit) {
        failure = QCoreApplication::translate("translation", "it crashed", "nc");
    } else if (exitCode != 0) {
        failure =
            QCoreApplication::translate("translation", "it ended with the exit status %1", "nc")
                .arg(exitCode);
    }
    // The output is used even when failure is set; useClientOutput decides whether a query block
    // makes up for it.
    useClientOutput(failure);
}

void UpdateChecker::useClientOutput(const QString& failure)
{
    const QByteArray block = UpdateCheck::extractQueryBlock(client.readAll());
    // A client that printed its query and then hung or failed still told us what we need.
    if (block.isEmpty() && !failure.isEmpty()) {
        fail(QCoreApplication::translate("translation", "The client program %1 failed: %2", "nc")
                 .arg(clientProgram, failure));
        return;
    }
    // A found block is used even if the client then crashed or ended with a nonzero status.
    query = UpdateCheck::encodeQuery(block);
    connectToServer();
}

void UpdateChecker::connectToServer()
{
    // The time to learn the desktop's proxy (a PAC script, WPAD) counts as connecting.
    connectTimer.start(limits.connectMs);
    // This URL only serves the proxy lookup; the socket itself carries the query stream to host
    // and port.
    QUrl target;
    target.setScheme(QStringLiteral("https"));
    target.setHost(host);
    target.setPort(port);
    // The lookup answers later; the done guard covers a deadline that already ended the check
    // meanwhile.
    proxies.prepare({target}, this, [this] {
        if (!done) {
            openConnection();
        }
    });
}

void UpdateChecker::openConnection()
{
    const ProxyResolver::Choice choice = proxies.forStream(host, port);
    if (!choice.error.isEmpty()) {
        fail(choice.error);
        return;
    }
    proxy = choice.address;
    // An empty address means a direct connection; NoProxy keeps any application-wide Qt proxy from
    // applying on top of the choice made here.
    if (proxy.isEmpty()) {
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.connectToHost(host, port, QIODevice::ReadWrite);
        return;
    }
    Transfer::Request request;
    request.url.setScheme(QStringLiteral("http"));
    request.url.setHost(host);
    request.url.setPort(port);
    request.proxy = proxy;
    request.noProxy = choice.noProxy;
    request.connectOnly = true;
    // Our own timer names the server when the time is up.
    request.connectTimeoutMs = limits.connectMs + 1000;
    tunnel = new Transfer(pool, request, this);
    connect(tunnel, &Transfer::finished, this, &UpdateChecker::tunnelOpened);
    tunnel->start();
}

void UpdateChecker::tunnelOpened()
{
    // tunnel is cleared first so that fail, reached below, does not cancel it again; deleteLater
    // keeps the object alive for the reads that follow.
    Transfer* opened = tunnel;
    tunnel = nullptr;
    opened->deleteLater();
    if (done) {
        return;
    }
    QString cause = opened->errorText();
    const int descriptor = opened->takeConnection();
    // The server speaks only after our query, so no byte of its answer can have been left in
    // libcurl's buffers: the socket takes the stream from here.
    if (opened->failure() == Transfer::Failure::None && descriptor >= 0) {
        // On success the socket owns the descriptor; otherwise it is closed here so it does not
        // leak, and the socket's error text becomes the cause.
        if (socket.setSocketDescriptor(descriptor)) {
            connected();
            return;
        }
        ::close(descriptor);
        cause = socket.errorString();
    }
    fail(QCoreApplication::translate(
             "translation", "Couldn't connect to update server %1 through the proxy %2: %3", "nc")
             .arg(serverName(), ProxyResolver::describe(proxy), cause));
}

void UpdateChecker::connected()
{
    if (done) {
        return;
    }
    // Both answer timers count from the moment the query is written.
    connectTimer.stop();
    isConnected = true;
    RunTrace::mark("server connected");
    socket.write(query);
    readTimer.start(limits.readMs);
    totalTimer.start(limits.answerTotalMs);
}

void UpdateChecker::socketFailed(QAbstractSocket::SocketError failure)
{
    if (done) {
        return;
    }
    // A close after connecting can come with the last bytes still buffered; readAnswer may
    // complete or refuse the answer and so set done.
    if (isConnected) {
        // Whatever arrived with the close still counts.
        readAnswer();
        if (done) {
            return;
        }
        fail(communicationError());
        return;
    }
    // Before the connection stands, the kind of socket error chooses the message.
    connectTimer.stop();
    switch (failure) {
    case QAbstractSocket::ConnectionRefusedError:
        fail(QCoreApplication::translate(
                 "translation",
                 "The update server %1 refused the connection. Please try again later.", "nc")
                 .arg(serverName()));
        return;
    case QAbstractSocket::HostNotFoundError:
        fail(QCoreApplication::translate(
                 "translation",
                 "Couldn't connect to update server: the name %1 could not be resolved. Check "
                 "your internet connection.",
                 "nc")
                 .arg(host));
        return;
    default:
        fail(QCoreApplication::translate(
            "translation", "Couldn't connect to update server. Check your internet connection.",
            "nc"));
        return;
    }
}

void UpdateChecker::readAnswer()
{
    // Data counts only once connected has written the query.
    if (done || !isConnected) {
        return;
    }
    const QByteArray data = socket.readAll();
    if (data.isEmpty()) {
        return;
    }
    anyAnswer = true;
    // With readMs 30000, a server sending a byte every 29 s keeps this timer alive, but totalTimer
    // still ends the check at 60 s.
    readTimer.start(limits.readMs);
    answer.addData(data);
    switch (answer.state()) {
    case UpdateAnswerReader::State::Incomplete:
        return;
    case UpdateAnswerReader::State::Complete:
        succeed();
        return;
    // Both Malformed and TooLarge land here, with the reader's reason.
    default:
        // The connection is fine; what came over it is not an answer we take.
        fail(refusedAnswer(answer.errorString()));
        return;
    }
}

QString UpdateChecker::refusedAnswer(const QString& cause) const
{
    // The parser's words may quote the answer.
    QString reason = OutsideText::line(cause.trimmed());
    // The dots are dropped because the outer sentence adds its own: "Premature end of document."
    // ends up as "...cannot be used: Premature end of document."
    while (reason.endsWith(QLatin1Char('.'))) {
        reason.chop(1); // the parser's own sentence, inside ours
    }
    return QCoreApplication::translate(
               "translation", "The update server %1 sent an answer that cannot be used: %2.", "nc")
        .arg(serverName(), reason);
}

void UpdateChecker::answerTimedOut()
{
    if (done) {
        return;
    }
    // The seconds named are those of the timer that runs out first: min(30000, 60000) gives 30.
    if (!anyAnswer) {
        fail(QCoreApplication::translate(
                 "translation",
                 "The update server %1 accepted the connection but did not answer within %2 "
                 "seconds. Please try again later.",
                 "nc")
                 .arg(serverName())
                 .arg(seconds(qMin(limits.readMs, limits.answerTotalMs))));
        return;
    }
    fail(communicationError());
}

void UpdateChecker::succeed()
{
    RunTrace::mark("answer complete");
    QDomDocument document;
    QString why;
    int line = 0;
    int column = 0;
    // The DOM is built without namespace processing; if it still rejects the bytes the reader
    // accepted, its line and column go into the message.
    if (!document.setContent(answer.data(), false, &why, &line, &column)) {
        fail(refusedAnswer(
            QCoreApplication::translate("translation",
                                        "it is not well-formed XML at line %1, column %2: %3", "nc")
                .arg(line)
                .arg(column)
                .arg(why)));
        return;
    }
    for (QTimer* timer : {&clientTimer, &connectTimer, &readTimer, &totalTimer}) {
        timer->stop();
    }
    QString refused;
    // On refusal readUpdates returns no records and fills refused, so nothing is left in updates
    // to free.
    updates = UpdateCheck::readUpdates(document, &refused);
    if (!refused.isEmpty()) {
        fail(refusedAnswer(refused));
        return;
    }
    // done is set only after every way this method can still fail has passed.
    done = true;
    emit finished(true);
}

void UpdateChecker::fail(const QString& text)
{
    // The first failure wins; later ones from other callbacks are dropped, so the user sees the
    // first cause.
    if (done) {
        return;
    }
    for (QTimer* timer : {&clientTimer, &connectTimer, &readTimer, &totalTimer}) {
        timer->stop();
    }
    done = true;
    errorText = text;
    // Clearing tunnel keeps tunnelOpened and the destructor from touching it again.
    if (tunnel != nullptr) {
        tunnel->cancel();
        tunnel->deleteLater();
        tunnel = nullptr;
    }
    if (!isConnected) {
        socket.abort();
    }
    emit finished(false);
}
