// The update server's answer, as it arrives from the network in pieces of any size: the
// reader that decides when it is complete (and bounds it), then the DOM and the records that
// the check builds from a complete answer.
#include "update.h"
#include "updateanswerreader.h"
#include "updatecheckparts.h"

#include <QDomDocument>

#include <fuzzer/FuzzedDataProvider.h>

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

    // However the answer was split, the verdict is the one for the whole.
    UpdateAnswerReader once(64 * 1024);
    once.addData(whole);
    if (once.state() != pieces.state()) {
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
