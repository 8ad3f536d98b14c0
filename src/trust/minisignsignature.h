#pragma once

#include "publisherkeys.h"

#include <QByteArray>
#include <QString>

class QIODevice;

// A detached signature as minisign writes it (file.minisig): an untrusted comment line, the
// signature line (algorithm, key id, Ed25519 signature), the trusted comment line, and the
// global signature over the signature and the trusted comment, which is what makes the trusted
// comment trustworthy. Both algorithms of minisign are read: "ED" signs the BLAKE2b-512 hash
// of the file (the default), "Ed" the file itself (the legacy format).
class MinisignSignature
{
public:
    enum class Algorithm { Prehashed, Legacy };

    enum class Check {
        Valid,             // signed by one of the keys, trusted comment intact
        UnknownKey,        // no key of the file has the signature's key id
        ContentChanged,    // the content is not what the key signed
        CommentChanged,    // the content is signed, but the trusted comment was altered
        ContentUnreadable, // the content could not be read to its end
    };

    // Reads the text of a signature file. On failure out is left alone and error says what is
    // wrong.
    static bool parse(const QByteArray& text, MinisignSignature* out, QString* error);

    // Checks content, read from its current position to its end, against this signature and
    // keys. A legacy signature needs the whole content at once: a file is mapped, any other
    // device read into memory.
    Check verify(const PublisherKeys& keys, QIODevice& content) const;

    Algorithm algorithm() const { return alg; }
    const QByteArray& keyId() const { return id; }
    // The text after "trusted comment: ", byte for byte.
    const QByteArray& trustedComment() const { return comment; }

private:
    Algorithm alg = Algorithm::Prehashed;
    QByteArray id;
    QByteArray signature; // 64 bytes
    QByteArray comment;
    QByteArray globalSignature; // 64 bytes
};
