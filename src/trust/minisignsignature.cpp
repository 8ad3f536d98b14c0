/*
 * Reads minisign signature files and checks content against them with libsodium. parse splits the
 * text into exactly four lines, decodes the base64 signature line into algorithm, key id and
 * Ed25519 signature, and keeps the trusted comment bytes and the global signature. verify looks up
 * every publisher key with the signature's key id and builds the signed message: the BLAKE2b-512
 * hash for "ED", or the raw content for "Ed", mapped when the device is a random-access file. It
 * checks that first signature against each candidate key in turn, then checks the global signature
 * over signature plus comment.
 */
#include "minisignsignature.h"

#include <QCoreApplication>
#include <QFile>
#include <QIODevice>
#include <QList>

#include <sodium.h>

namespace {

// The signature line decodes to 2 + 8 + 64 = 74 bytes: a two-letter algorithm, the key id, then
// the Ed25519 signature; the global signature line decodes to the 64 bytes alone.
const int idBytes = 8;
const int signatureBytes = 64;
const QByteArray untrustedPrefix = QByteArrayLiteral("untrusted comment:");
const QByteArray trustedPrefix = QByteArrayLiteral("trusted comment: ");
// Size of each read while hashing, so a prehashed signature never needs the whole package in
// memory.
const qint64 hashPieceBytes = 256 * 1024;

bool decodeBase64(const QByteArray& line, int size, QByteArray* out)
{
    // Surrounding whitespace is trimmed first, and an invalid base64 character fails instead of
    // being skipped; a wrong decoded length also fails, so a line from another format is refused.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(line.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size) {
        return false;
    }
    *out = decoded.decoded;
    return true;
}

bool sodiumReady()
{
    // Safe to call more than once and from several threads; negative only when libsodium
    // cannot work on this machine at all.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool signatureMatches(const QByteArray& signature, const QByteArray& message,
                      const QByteArray& publicKey)
{
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.constData()),
               reinterpret_cast<const unsigned char*>(message.constData()),
               static_cast<unsigned long long>(message.size()),
               reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

bool signatureMatches(const QByteArray& signature, const uchar* message, qint64 size,
                      const QByteArray& publicKey)
{
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.constData()), message,
               static_cast<unsigned long long>(size),
               reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

// BLAKE2b-512 of everything left in content, read piece by piece.
bool hashContent(QIODevice& content, QByteArray* hash)
{
    crypto_generichash_state state;
    if (crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX) != 0) {
        return false;
    }
    QByteArray piece(static_cast<int>(hashPieceBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 got = content.read(piece.data(), piece.size());
        if (got < 0) {
            return false;
        }
        // A read of zero bytes ends the loop only at the device's end; otherwise the device
        // stalled or failed, and the content is reported unreadable rather than hashed short.
        if (got == 0) {
            if (!content.atEnd()) {
                return false;
            }
            break;
        }
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.constData()),
                                  static_cast<unsigned long long>(got));
    }
    // BYTES_MAX is 64, giving the BLAKE2b-512 digest that the prehashed algorithm signs.
    hash->resize(crypto_generichash_BYTES_MAX);
    return crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash->data()),
                                    crypto_generichash_BYTES_MAX) == 0;
}

} // namespace

bool MinisignSignature::parse(const QByteArray& text, MinisignSignature* out, QString* error)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    // Dropping trailing blank lines lets a file that ends in a line feed still count as four
    // lines; a blank line anywhere else stays and breaks the count.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) {
        lines.removeLast();
    }
    if (lines.size() != 4) {
        *error =
            QCoreApplication::translate("translation", "a minisign signature has four lines", "nc");
        return false;
    }
    if (!lines.at(0).startsWith(untrustedPrefix)) {
        *error = QCoreApplication::translate("translation",
                                             "the first line is not an untrusted comment", "nc");
        return false;
    }
    MinisignSignature result;
    QByteArray signatureLine;
    if (!decodeBase64(lines.at(1), 2 + idBytes + signatureBytes, &signatureLine)) {
        *error = QCoreApplication::translate("translation",
                                             "the second line is not a minisign signature", "nc");
        return false;
    }
    const QByteArray algorithm = signatureLine.left(2);
    if (algorithm == "ED") {
        result.alg = Algorithm::Prehashed;
    } else if (algorithm == "Ed") {
        result.alg = Algorithm::Legacy;
    } else {
        *error =
            QCoreApplication::translate("translation", "the signature algorithm is unknown", "nc");
        return false;
    }
    result.id = signatureLine.mid(2, idBytes);
    result.signature = signatureLine.mid(2 + idBytes);
    if (!lines.at(2).startsWith(trustedPrefix)) {
        *error = QCoreApplication::translate("translation",
                                             "the third line is not a trusted comment", "nc");
        return false;
    }
    // Kept byte for byte, trailing blanks included, because the global signature covers exactly
    // these bytes.
    result.comment = lines.at(2).mid(trustedPrefix.size());
    if (!decodeBase64(lines.at(3), signatureBytes, &result.globalSignature)) {
        *error = QCoreApplication::translate("translation",
                                             "the fourth line is not a global signature", "nc");
        return false;
    }
    *out = result;
    return true;
}

MinisignSignature::Check MinisignSignature::verify(const PublisherKeys& keys,
                                                   QIODevice& content) const
{
    // Several keys may share an id; each is tried below.
    const QVector<PublisherKeys::Key> candidates = keys.withId(id);
    if (candidates.isEmpty()) {
        return Check::UnknownKey;
    }
    if (!sodiumReady()) {
        return Check::ContentUnreadable;
    }

    // What the first signature covers: the hash of the content, or the content itself.
    QByteArray message;
    const uchar* mapped = nullptr;
    qint64 mappedSize = 0;
    auto* file = qobject_cast<QFile*>(&content);
    if (alg == Algorithm::Prehashed) {
        if (!hashContent(content, &message)) {
            return Check::ContentUnreadable;
        }
    } else if (file != nullptr && !file->isSequential() && file->size() > file->pos()) {
        mappedSize = file->size() - file->pos();
        mapped = file->map(file->pos(), mappedSize);
        if (mapped == nullptr) {
            return Check::ContentUnreadable;
        }
    } else {
        message = content.readAll();
        if (!content.atEnd()) {
            return Check::ContentUnreadable;
        }
    }

    // Stays ContentChanged when no candidate key verifies the content.
    Check verdict = Check::ContentChanged;
    for (const PublisherKeys::Key& key : candidates) {
        const bool signedContent =
            mapped != nullptr ? signatureMatches(signature, mapped, mappedSize, key.publicKey)
                              : signatureMatches(signature, message, key.publicKey);
        if (!signedContent) {
            continue;
        }
        // The global signature covers the 64-byte signature followed by the comment bytes, so a
        // key that signed the content but not this comment yields CommentChanged; the first key
        // that verifies the content decides the verdict.
        verdict = signatureMatches(globalSignature, signature + comment, key.publicKey)
                      ? Check::Valid
                      : Check::CommentChanged;
        break;
    }
    if (mapped != nullptr) {
        file->unmap(const_cast<uchar*>(mapped));
    }
    return verdict;
}
