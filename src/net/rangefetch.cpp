/*
 * Drives the fetch of asked byte ranges into the caller's file. start() groups the spans into
 * pending requests and schedules launch() on the event loop. launch() keeps up to parallelRequests
 * transfers running, and each one gets a Reader whose RangeAnswer parses the answer and writes
 * through the fetch's file. transferDone() turns the first failure it finds into the fetch's
 * failure; otherwise it records the received spans and launches more. A stall timer compares
 * bytesReceived() between ticks.
 */
#include "rangefetch.h"

#include "rangeanswer.h"
#include "transfer.h"
#include "transferpool.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <algorithm>

namespace {

// Why a fetch failed: the package is then downloaded whole, and the reason reaches a headless
// run's output and the run's log, in the user's language like the rest of that line.
QString note(const char* text)
{
    return QCoreApplication::translate("translation", text, "nc");
}

} // namespace

// One answer as it arrives: the transfer's status and headers, then its body, handed to the
// answer's parser, which writes the parts into the fetch's file.
class RangeFetch::Reader
{
public:
    Reader(RangeFetch& owner, Transfer& transfer, QVector<ByteRange::Span> spans)
        : transfer(transfer),
          answer(std::move(spans), owner.fileSize,
                 [&owner](quint64 offset, const char* data, qint64 size, QString* error) {
                     // Parts may arrive in any order and from several requests at once, so every
                     // write seeks to its own offset first; a short write counts as a failure.
                     if (!owner.out->seek(qint64(offset)) ||
                         owner.out->write(data, size) != size) {
                         *error = note("cannot write %1: %2")
                                      .arg(owner.out->fileName(), owner.out->errorString());
                         return false;
                     }
                     return true;
                 })
    {
    }

    bool headers()
    {
        return answer.headers(transfer.status(), transfer.reasonPhrase(),
                              transfer.header("Content-Type"), transfer.header("Content-Range"));
    }
    bool body(const char* data, qint64 size) { return answer.body(data, size); }

    Transfer& transfer;
    RangeAnswer answer;
};

namespace {

// Maps the parser's kinds one to one; the final return covers any value outside the switch.
RangeFetch::Failure failureOf(RangeAnswer::Failure kind)
{
    switch (kind) {
    case RangeAnswer::Failure::None:
        return RangeFetch::Failure::None;
    case RangeAnswer::Failure::RangeIgnored:
        return RangeFetch::Failure::RangeIgnored;
    case RangeAnswer::Failure::Answer:
        return RangeFetch::Failure::Answer;
    case RangeAnswer::Failure::Local:
        return RangeFetch::Failure::Local;
    }
    return RangeFetch::Failure::Answer;
}

} // namespace

RangeFetch::RangeFetch(TransferPool& pool, QObject* parent) : QObject(parent), pool(pool)
{
    stallTimer = new QTimer(this);
    connect(stallTimer, &QTimer::timeout, this, &RangeFetch::checkStall);
}

RangeFetch::~RangeFetch()
{
    cancel();
}

qint64 RangeFetch::bytesReceived() const
{
    qint64 bytes = finishedBytes;
    for (const auto& item : running) {
        bytes += item.first->bodyBytes();
    }
    return bytes;
}

void RangeFetch::start(const QUrl& address, const QVector<ByteRange::Span>& spans,
                       quint64 length, QFile* file)
{
    url = address;
    fileSize = length;
    out = file;
    asked = spans;
    received.clear();
    finishedBytes = 0;
    failed = Failure::None;
    error.clear();
    over = false;
    // The group size is clamped to at least 1, so a setting of 0 or below still builds requests.
    pending = ByteRange::requests(spans, std::max(1, settings.maxRangesPerRequest));
    for (const ByteRange::Span& span : spans) {
        // The failure goes through the event loop, so finished() never comes before start()
        // returns. For example, with fileSize 100, a span at offset 90 of length 20 ends at 110,
        // which is beyond 100.
        if (span.length == 0 || span.offset + span.length > fileSize) {
            QTimer::singleShot(0, this, [this] {
                fail(Failure::Answer, note("a range beyond the end of the file was asked for"));
            });
            return;
        }
    }
    // bytesReceived() is never negative, so the first tick only records a baseline. A stall is
    // found only when a later tick sees no change.
    lastSeenBytes = -1;
    stallTimer->start(std::max(100, settings.stallMs));
    // Reported from the event loop, also when there is nothing to fetch.
    QTimer::singleShot(0, this, &RangeFetch::launch);
}

void RangeFetch::cancel()
{
    over = true;
    stallTimer->stop();
    for (auto& item : running) {
        item.first->discard(this);
    }
    running.clear();
    pending.clear();
}

void RangeFetch::launch()
{
    if (over) {
        return;
    }
    while (!pending.isEmpty() && int(running.size()) < std::max(1, settings.parallelRequests)) {
        const QVector<ByteRange::Span> spans = pending.takeFirst();
        Transfer::Request request;
        request.url = url;
        request.ranges = ByteRange::rangeHeader(spans).mid(6); // without "bytes="
        request.proxy = proxy;
        request.noProxy = noProxy;
        request.connectTimeoutMs = settings.connectTimeoutMs;
        auto* transfer = new Transfer(pool, request, this);
        // The Reader is owned by the running map, so the callbacks capture its raw pointer.
        auto reader = std::make_unique<Reader>(*this, *transfer, spans);
        Reader* raw = reader.get();
        transfer->setHeaderCheck([raw] { return raw->headers(); });
        transfer->setSink([raw](const char* data, qint64 size) { return raw->body(data, size); });
        connect(transfer, &Transfer::progressed, this, &RangeFetch::progressed);
        connect(transfer, &Transfer::finished, this, [this, transfer] { transferDone(transfer); });
        running.emplace(transfer, std::move(reader));
        transfer->start();
    }
    if (running.empty() && pending.isEmpty()) {
        // Everything asked must have arrived: the parts may come in any order and overlap.
        const QString missing = RangeAnswer::leftOut(asked, received);
        if (!missing.isEmpty()) {
            fail(Failure::Answer, missing);
            return;
        }
        over = true;
        stallTimer->stop();
        emit finished();
    }
}

void RangeFetch::transferDone(Transfer* transfer)
{
    auto found = running.find(transfer);
    if (found == running.end()) {
        return;
    }
    // The reader is moved out before the entry is erased, so it lives to the end of this method.
    // deleteLater() keeps the transfer readable here.
    std::unique_ptr<Reader> reader = std::move(found->second);
    running.erase(found);
    transfer->deleteLater();
    // Adding the transfer's bytes as it leaves running keeps bytesReceived() from dropping.
    finishedBytes += transfer->bodyBytes();
    RangeAnswer& answer = reader->answer;
    // The parser's reason comes first, as it names why the body was refused.
    if (answer.failure() != RangeAnswer::Failure::None) {
        fail(failureOf(answer.failure()), answer.reason());
        return;
    }
    if (transfer->failure() != Transfer::Failure::None) {
        fail(Failure::Network, transfer->errorText());
        return;
    }
    if (!answer.complete()) {
        fail(failureOf(answer.failure()), answer.reason());
        return;
    }
    // Only answers that completed count towards coverage.
    received += answer.received();
    launch();
}

void RangeFetch::checkStall()
{
    const qint64 now = bytesReceived();
    // Time with no request running is not counted as a stall. With stallMs 30000, two ticks at the
    // same byte count fail with "30 s".
    if (now == lastSeenBytes && !running.empty()) {
        fail(Failure::Network,
             note("no data arrived for %1 s").arg(std::max(1, settings.stallMs / 1000)));
        return;
    }
    lastSeenBytes = now;
}

void RangeFetch::fail(Failure kind, const QString& text)
{
    // Once a failure is recorded, a later failure keeps the first reason and emits nothing.
    if (over && failed != Failure::None) {
        return;
    }
    // cancel() sets over, so a pending launch() returns at once.
    cancel();
    failed = kind;
    error = text;
    emit finished();
}
