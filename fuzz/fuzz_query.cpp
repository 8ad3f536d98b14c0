// What the client program prints, from which the query block is cut, and the components file
// that the client reads to build its query.
#include "componentsfile.h"
#include "componentsreader.h"
#include "kitoupdaterclient.h"
#include "updatecheckparts.h"

#include <QByteArray>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArray block = UpdateCheck::extractQueryBlock(output);
    if (!block.isEmpty() && (!block.startsWith("<s>") || !block.endsWith("</s>"))) {
        std::abort();
    }
    const QByteArray query = UpdateCheck::encodeQuery(block);
    if (block.indexOf('\0') < 0 && QString::fromUtf8(query) != QString::fromLatin1(block)) {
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
