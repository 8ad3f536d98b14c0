// What the client program prints, from which the query block is cut, and the components file
// that the client reads to build its query.
#include "componentsfile.h"
#include "componentsreader.h"
#include "kitoupdaterclient.h"
#include "updatecheckparts.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArray block = UpdateCheck::extractQueryBlock(output);
    if (!block.isEmpty() && (!block.startsWith("<s>") || !block.endsWith("</s>"))) {
        std::abort();
    }
    // What goes to the server is UTF-8: the block as it is when it is UTF-8 already (up to a
    // zero byte), otherwise each of its bytes taken as one character.
    const QByteArray query = UpdateCheck::encodeQuery(block);
    const qsizetype zero = block.indexOf('\0');
    const QByteArray text = zero < 0 ? block : block.left(zero);
    QStringDecoder blockDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString blockText = blockDecoder.decode(text);
    const QString expected = blockDecoder.hasError() ? QString::fromLatin1(text) : blockText;
    QStringDecoder queryDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString sent = queryDecoder.decode(query);
    if (queryDecoder.hasError() || sent != expected) {
        std::abort();
    }

    ComponentsFile file;
    std::string error;
    if (ComponentsReader::parse(std::string(reinterpret_cast<const char*>(data), size), &file,
                                &error)) {
        KitoUpdaterClient client;
        client.addRequest(file);
        // The query the client would print goes back through the updater's cutting.
        const std::string text = "junk" + client.getQuery() + "junk";
        UpdateCheck::extractQueryBlock(QByteArray(text.data(), qsizetype(text.size())));
    }
    return 0;
}
