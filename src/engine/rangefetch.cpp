/*
 * Fetches chosen byte spans of one remote file with HTTP range requests and writes each byte at
 * its own offset in out. start groups the spans into requests, and launch keeps up to
 * parallelRequests Transfers running. Each Transfer has a Reader that checks the status and
 * Content-Range, or the parts of a multipart answer, and writes the bodies. Readers record every
 * part they take in received. transferDone turns a reader's or transfer's fault into fail, and
 * otherwise launches more. When nothing is left, launch checks that the asked spans were covered
 * and emits finished. A stall timer fails the fetch when no byte arrives between two of its ticks.
 */
#include "rangefetch.h"

#include "transfer.h"
#include "transferpool.h"

#include <QFile>
#include <QTimer>

#include <algorithm>

namespace {

// Part heads of a multipart answer are a few short lines; anything longer is not one.
const int maxHeadBytes = 16 * 1024;

// Why a fetch failed, for the run's log: the package is then fetched whole, so the note is
// for whoever reads the log, in English like the other notes there.
QString note(const char* text)
{
    return QString::fromLatin1(text);
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); false for anything else.
bool parseContentRange(const QByteArray& value, quint64* first, quint64* last, qint64* total)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes ")) {
        return false;
    }
    const QByteArray rest = text.mid(6).trimmed();
    const int dash = rest.indexOf('-');
    const int slash = rest.indexOf('/');
    if (dash <= 0 || slash <= dash + 1) {
        return false;
    }
    bool ok1 = false;
    bool ok2 = false;
    *first = rest.left(dash).toULongLong(&ok1);
    *last = rest.mid(dash + 1, slash - dash - 1).toULongLong(&ok2);
    const QByteArray whole = rest.mid(slash + 1);
    if (whole == "*") {
        *total = -1;
    } else {
        bool ok3 = false;
        *total = whole.toLongLong(&ok3);
        if (!ok3) {
            return false;
        }
    }
    return ok1 && ok2 && *last >= *first;
}

} // namespace

// Takes one answer apart as it arrives: its status and headers first, then its body, which is
// either the single asked range or parts, each with its own Content-Range.
class RangeFetch::Reader
{
public:
    // Takes the first span's offset and the last span's end as the window's ends. Spans of 50
    // bytes at 100 and 100 bytes at 400 give a window of 400 and an allowance of 400 + 3 × 16384 =
    // 49552.
    Reader(RangeFetch& owner, Transfer& transfer, QVector<DeltaPlan::Span> spans)
        : owner(owner), transfer(transfer), spans(std::move(spans))
    {
        // An honest answer holds at most the asked window's bytes, and for each part a
        // delimiter and a head; a server that goes on sending (the same part over and over, an
        // epilogue without end) would otherwise keep the download busy for ever.
        const quint64 window = this->spans.last().offset + this->spans.last().length -
                               this->spans.first().offset;
        allowance = window + quint64(this->spans.size() + 1) * quint64(maxHeadBytes);
    }

    bool headers()
    {
        const int status = transfer.status();
        // A whole-file answer has its own failure kind, so the caller can tell it apart from a
        // faulty answer.
        if (status == 200) {
            kind = Failure::RangeIgnored;
            problem = note("the server answered a range request with the whole file");
            return false;
        }
        if (status != 206) {
            kind = Failure::Answer;
            problem = note("the server answered %1 %2 to a range request")
                          .arg(status)
                          .arg(QString::fromLatin1(transfer.reasonPhrase().left(100)));
            return false;
        }
        const QByteArray type = transfer.header("Content-Type");
        if (type.trimmed().toLower().startsWith("multipart/byteranges")) {
            // The boundary is searched in lower case but cut from the original, as both have the
            // same length. For example, boundary="abc" becomes the delimiter "--abc" once its
            // quotes are stripped.
            const int at = type.toLower().indexOf("boundary=");
            QByteArray value = at >= 0 ? type.mid(at + 9).trimmed() : QByteArray();
            const int semicolon = value.indexOf(';');
            if (semicolon >= 0) {
                value = value.left(semicolon).trimmed();
            }
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
                value = value.mid(1, value.size() - 2);
            }
            if (value.isEmpty() || value.size() > 200) {
                return answerFault(note("a multipart answer without a usable boundary"));
            }
            delimiter = "--" + value;
            multipart = true;
            state = State::Delimiter;
            return true;
        }
        quint64 first = 0;
        quint64 last = 0;
        qint64 total = 0;
        if (!parseContentRange(transfer.header("Content-Range"), &first, &last, &total)) {
            return answerFault(note("a partial answer without a usable Content-Range"));
        }
        // A single-part answer keeps its initial Body state, so its bytes go straight to the file.
        return beginPart(first, last, total);
    }

    bool body(const char* data, qint64 size)
    {
        // Every body byte counts, delimiters and heads included, and so do bytes after the closing
        // delimiter.
        seen += quint64(size);
        if (seen > allowance) {
            return answerFault(note("the answer goes on beyond the asked ranges"));
        }
        while (size > 0) {
            if (state == State::Body) {
                const qint64 step = qint64(std::min<quint64>(remaining, quint64(size)));
                // Seeking to position puts each part at its file offset, so parts can come in any
                // order.
                if (!owner.out->seek(qint64(position)) ||
                    owner.out->write(data, step) != step) {
                    kind = Failure::Local;
                    problem = note("cannot write %1: %2")
                                  .arg(owner.out->fileName(), owner.out->errorString());
                    return false;
                }
                position += quint64(step);
                remaining -= quint64(step);
                data += step;
                size -= step;
                if (remaining == 0) {
                    state = multipart ? State::Delimiter : State::Done;
                }
                continue;
            }
            if (state == State::Done) {
                if (!multipart) {
                    return answerFault(note("more bytes than the range asked for"));
                }
                // Bytes after the closing delimiter are dropped, though still counted against the
                // allowance.
                return true; // the epilogue of a multipart body is not ours
            }
            pendingText.append(data, int(size));
            size = 0;
            if (!parseText()) {
                return false;
            }
        }
        return true;
    }

    // After the transfer ended without a failure of its own.
    bool complete()
    {
        // A single part is done once its last byte is written; a multipart answer is done only at
        // its closing delimiter.
        if (state != State::Done) {
            return answerFault(note("the answer ended before the asked ranges did"));
        }
        return true;
    }

    Failure kind = Failure::None;
    QString problem;

private:
    enum class State { Delimiter, Head, Body, Done };

    bool answerFault(const QString& text)
    {
        kind = Failure::Answer;
        problem = text;
        return false;
    }

    bool beginPart(quint64 first, quint64 last, qint64 total)
    {
        // An unknown total (-1) is accepted; only a stated total is checked against fileSize.
        if (total >= 0 && quint64(total) != owner.fileSize) {
            return answerFault(note("the server's file is %1 bytes long, not %2")
                                   .arg(total)
                                   .arg(owner.fileSize));
        }
        // A server may join neighbouring ranges into one part: anything within the request's
        // first and last asked byte is taken, as the bytes between do no harm where they land.
        const quint64 low = spans.first().offset;
        const quint64 high = spans.last().offset + spans.last().length;
        // With asked spans 100–149 and 400–499, low is 100 and high is 500: a part of 120–450 is
        // taken, and one of 90–120 is refused.
        if (first < low || last >= high) {
            return answerFault(note("the server sent bytes %1-%2, which were not asked for")
                                   .arg(first)
                                   .arg(last));
        }
        position = first;
        remaining = last - first + 1;
        // Recorded for launch's check that every asked span arrived.
        owner.received.append({first, remaining});
        state = State::Body;
        return true;
    }

    // Delimiters and part heads, which arrive in pieces of any size.
    bool parseText()
    {
        for (;;) {
            if (state == State::Delimiter) {
                // Anything before the delimiter, such as a preamble or the line break after a
                // body, is discarded with it.
                const int at = pendingText.indexOf(delimiter);
                if (at < 0) {
                    if (pendingText.size() > maxHeadBytes) {
                        return answerFault(note("a multipart answer without its delimiter"));
                    }
                    return true;
                }
                // Two bytes after the delimiter are needed to tell "--", the closing one, from the
                // start of a part.
                if (pendingText.size() < at + delimiter.size() + 2) {
                    return true; // whether it is the closing one is not known yet
                }
                const QByteArray after = pendingText.mid(at + delimiter.size(), 2);
                pendingText.remove(0, at + delimiter.size());
                if (after == "--") {
                    state = State::Done;
                    pendingText.clear();
                    return true;
                }
                state = State::Head;
                continue;
            }
            if (state == State::Head) {
                const int end = pendingText.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (pendingText.size() > maxHeadBytes) {
                        return answerFault(note("a part head of a multipart answer is too long"));
                    }
                    return true;
                }
                const QByteArray head = pendingText.left(end);
                QByteArray rest = pendingText.mid(end + 4);
                pendingText.clear();
                QByteArray range;
                // Lines end in "\r\n"; the trims drop the '\r'. When several Content-Range lines
                // appear, the last one wins.
                for (const QByteArray& line : head.split('\n')) {
                    const int colon = line.indexOf(':');
                    if (colon > 0 &&
                        line.left(colon).trimmed().compare("Content-Range", Qt::CaseInsensitive) ==
                            0) {
                        range = line.mid(colon + 1).trimmed();
                    }
                }
                quint64 first = 0;
                quint64 last = 0;
                qint64 total = 0;
                if (!parseContentRange(range, &first, &last, &total)) {
                    return answerFault(note("a part of a multipart answer without its Content-Range"));
                }
                if (!beginPart(first, last, total)) {
                    return false;
                }
                // Counted already, as part of the piece it came in.
                seen -= quint64(rest.size());
                // body carries on from the new Body state and parses any further delimiters
                // itself, so this loop ends here.
                return rest.isEmpty() ? true : body(rest.constData(), rest.size());
            }
            return true;
        }
    }

    RangeFetch& owner;
    Transfer& transfer;
    QVector<DeltaPlan::Span> spans;
    bool multipart = false;
    QByteArray delimiter;
    QByteArray pendingText;
    // Body is the single-answer start; headers switches a multipart answer to Delimiter.
    State state = State::Body;
    quint64 position = 0;
    quint64 remaining = 0;
    quint64 seen = 0; // body bytes taken
    quint64 allowance = 0;
};

RangeFetch::RangeFetch(TransferPool& pool, QObject* parent) : QObject(parent), pool(pool)
{
    stallTimer = new QTimer(this);
    connect(stallTimer, &QTimer::timeout, this, &RangeFetch::checkStall);
}

RangeFetch::~RangeFetch()
{
    // Cancelling disconnects the running transfers first, so none reports back to an object being
    // destroyed.
    cancel();
}

qint64 RangeFetch::bytesReceived() const
{
    // Counts finished transfers and the body bytes of running ones; checkStall compares this
    // between ticks.
    qint64 bytes = finishedBytes;
    for (const auto& item : running) {
        bytes += item.first->bodyBytes();
    }
    return bytes;
}

void RangeFetch::start(const QUrl& address, const QVector<DeltaPlan::Span>& spans,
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
    // Each request carries at most maxRangesPerRequest spans, and at least one.
    pending = DeltaPlan::requests(spans, std::max(1, settings.maxRangesPerRequest));
    for (const DeltaPlan::Span& span : spans) {
        if (span.length == 0 || span.offset + span.length > fileSize) {
            // Reported from the event loop, after start has returned. fail's cancel then clears
            // the pending requests set above.
            QTimer::singleShot(0, this, [this] {
                fail(Failure::Answer, note("a range beyond the end of the file was asked for"));
            });
            return;
        }
    }
    // -1 can never equal a byte count, so the first tick cannot report a stall.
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
        item.first->disconnect(this);
        item.first->cancel();
        item.first->deleteLater();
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
        const QVector<DeltaPlan::Span> spans = pending.takeFirst();
        Transfer::Request request;
        request.url = url;
        // Six characters are cut, the length of "bytes=".
        request.ranges = DeltaPlan::rangeHeader(spans).mid(6); // without "bytes="
        request.proxy = proxy;
        request.noProxy = noProxy;
        request.connectTimeoutMs = settings.connectTimeoutMs;
        auto* transfer = new Transfer(pool, request, this);
        // The map holds the reader beside its transfer; the callbacks use the raw pointer while
        // that entry stands.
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
        const QVector<DeltaPlan::Span> got = DeltaPlanner::merge(received, 0);
        // Each asked span must lie wholly inside one entry of got; a span partly covered counts as
        // missing.
        for (const DeltaPlan::Span& span : std::as_const(asked)) {
            const bool covered = std::any_of(got.cbegin(), got.cend(), [&](const DeltaPlan::Span& g) {
                return span.offset >= g.offset && span.offset + span.length <= g.offset + g.length;
            });
            if (!covered) {
                // The last byte is inclusive: a span of 10 bytes at 100 is named as 100-109.
                fail(Failure::Answer, note("the server left out bytes %1-%2, which were asked for")
                                          .arg(span.offset)
                                          .arg(span.offset + span.length - 1));
                return;
            }
        }
        over = true;
        stallTimer->stop();
        emit finished();
    }
}

void RangeFetch::transferDone(Transfer* transfer)
{
    auto found = running.find(transfer);
    // A transfer no longer in running was cancelled, so its late report is ignored.
    if (found == running.end()) {
        return;
    }
    std::unique_ptr<Reader> reader = std::move(found->second);
    running.erase(found);
    transfer->deleteLater();
    // Added before any failure is handled, so bytesReceived still counts this transfer's bytes.
    finishedBytes += transfer->bodyBytes();
    // A reader's fault is reported ahead of the transfer's own failure, so the reader's text is
    // the one kept.
    if (reader->kind != Failure::None) {
        fail(reader->kind, reader->problem);
        return;
    }
    if (transfer->failure() != Transfer::Failure::None) {
        fail(Failure::Network, transfer->errorText());
        return;
    }
    if (!reader->complete()) {
        fail(reader->kind, reader->problem);
        return;
    }
    // Starts the next pending request, or finishes once nothing is running or pending.
    launch();
}

void RangeFetch::checkStall()
{
    const qint64 now = bytesReceived();
    // With nothing running, an unchanged count is no stall.
    if (now == lastSeenBytes && !running.empty()) {
        fail(Failure::Network,
             note("no data arrived for %1 s").arg(std::max(1, settings.stallMs / 1000)));
        return;
    }
    lastSeenBytes = now;
}

void RangeFetch::fail(Failure kind, const QString& text)
{
    // Once the fetch is over with a failure recorded, later failures change nothing, and the first
    // kind and text stand.
    if (over && failed != Failure::None) {
        return;
    }
    // Cancelling first stops every transfer, so no further report follows this finished.
    cancel();
    failed = kind;
    error = text;
    emit finished();
}
