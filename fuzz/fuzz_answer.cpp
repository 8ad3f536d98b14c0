// The update server's answer, as it arrives from the network in pieces of any size: the
// reader that decides when it is complete (and bounds it), then the DOM and the records that
// the check builds from a complete answer.
#include "update.h"
#include "updateanswerreader.h"
#include "updatecheckparts.h"

#include <QDomDocument>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // The piece lengths come from the end of the input, the answer's bytes from its front.
    UpdateAnswerReader pieces(64 * 1024);
    QByteArray whole;
    while (input.remaining_bytes() > 0) {
        const size_t length = input.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::string piece = input.ConsumeBytesAsString(length);
        const QByteArray bytes(piece.data(), qsizetype(piece.size()));
        whole += bytes;
        pieces.addData(bytes);
    }

    // However the answer was split, a whole that is accepted is accepted in pieces too
    // (possibly at an earlier end: the answer ends as soon as the bytes so far form a
    // document), and what is accepted in pieces is a complete document on its own, or one
    // that the DOM refuses (Qt's tokeniser misses "]]>" in text when it arrives split), so
    // that the check fails as it would for the whole. Refusals may differ: bytes that do not
    // decode can leave a reader fed in pieces waiting for more, which ends in the same failure
    // once the server stops sending.
    using State = UpdateAnswerReader::State;
    UpdateAnswerReader once(64 * 1024);
    once.addData(whole);
    bool consistent = true;
    if (pieces.state() == State::Complete) {
        UpdateAnswerReader again(64 * 1024);
        if (again.addData(pieces.data()) == State::Complete) {
            consistent = again.data() == pieces.data();
        } else {
            QDomDocument document;
            consistent = !document.setContent(pieces.data(), false);
        }
    }
    if (once.state() == State::Complete) {
        consistent = consistent && pieces.state() == State::Complete &&
                     once.data().startsWith(pieces.data());
    }
    if (!consistent) {
        std::fprintf(stderr, "in pieces: state %d (%s); whole: state %d (%s)\n",
                     int(pieces.state()), qPrintable(pieces.errorString()), int(once.state()),
                     qPrintable(once.errorString()));
        std::abort();
    }

    if (pieces.state() == UpdateAnswerReader::State::Complete) {
        QDomDocument document;
        if (document.setContent(pieces.data(), false)) {
            const QVector<Update*> updates = UpdateCheck::readUpdates(document);
            qDeleteAll(updates);
        }
    }
    return 0;
}
