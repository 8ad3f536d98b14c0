/*
 * Turns the text of a key file into a list of keys. readFile reads at most one byte past the size
 * cap, so an oversized file is caught without being read whole, then passes the text to parse.
 * parse trims each line, skips blank and "untrusted comment:" lines, and decodes every other line
 * with parseKeyLine, stopping at the first that fails. out is assigned only when every line
 * decoded and at least one key was found. withId and idText serve lookups by a signature's key id.
 */
#include "publisherkeys.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QLocale>

#include <algorithm>

namespace {

const int idBytes = 8;
const int publicKeyBytes = 32;
// "Ed", the key id and the key: what one key line holds once decoded.
const int keyLineBytes = 2 + idBytes + publicKeyBytes;

} // namespace

bool PublisherKeys::parseKeyLine(const QByteArray& line, Key* key)
{
    // AbortOnBase64DecodingErrors makes any stray character fail the decode instead of being
    // skipped.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != keyLineBytes || !decoded.decoded.startsWith("Ed")) {
        return false;
    }
    key->id = decoded.decoded.mid(2, idBytes);
    // The size check above fixes this tail at exactly the 32 key bytes.
    key->publicKey = decoded.decoded.mid(2 + idBytes);
    return true;
}

bool PublisherKeys::parse(const QByteArray& text, PublisherKeys* out, QString* error)
{
    PublisherKeys result;
    const QList<QByteArray> lines = text.split('\n');
    // i + 1 counts blank and comment lines too, so the reported number matches the file's own line
    // numbering.
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith("untrusted comment:")) {
            continue;
        }
        Key key;
        if (!parseKeyLine(line, &key)) {
            *error = QCoreApplication::translate("translation",
                                                 "line %1 is not a minisign public key", "nc")
                         .arg(i + 1);
            return false;
        }
        result.list.append(key);
    }
    if (result.list.isEmpty()) {
        *error = QCoreApplication::translate("translation", "it holds no public key", "nc");
        return false;
    }
    *out = result;
    return true;
}

bool PublisherKeys::readFile(const QString& path, PublisherKeys* out, QString* error,
                             bool* unreadable)
{
    QFile file(path);
    QByteArray text;
    if (file.open(QIODevice::ReadOnly)) {
        // One byte over the cap is enough to tell: a file of exactly 65536 bytes passes, one of
        // 65537 is refused below.
        text = file.read(maxFileBytes + 1);
    }
    // Checked after the read, so a read that fails after a successful open also counts as
    // unreadable.
    const bool readFailed = !file.isOpen() || file.error() != QFileDevice::NoError;
    if (unreadable != nullptr) {
        *unreadable = readFailed;
    }
    if (readFailed) {
        *error = file.errorString();
        return false;
    }
    if (text.size() > maxFileBytes) {
        *error = QCoreApplication::translate("translation", "it is larger than %1", "nc")
                     .arg(QLocale().formattedDataSize(maxFileBytes, 1,
                                                      QLocale::DataSizeIecFormat));
        return false;
    }
    return parse(text, out, error);
}

QVector<PublisherKeys::Key> PublisherKeys::withId(const QByteArray& id) const
{
    QVector<Key> found;
    for (const Key& key : list) {
        if (key.id == id) {
            found.append(key);
        }
    }
    return found;
}

QString PublisherKeys::idText(const QByteArray& id)
{
    // minisign reads the id as a little-endian number and prints that number.
    QByteArray reversed(id.size(), '\0');
    // Ids 01 02 03 04 05 06 07 08 print as "0807060504030201".
    std::copy(id.crbegin(), id.crend(), reversed.begin());
    return QString::fromLatin1(reversed.toHex().toUpper());
}
