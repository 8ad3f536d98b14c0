#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The publisher's public keys, read from a minisign public key file. The file holds one key or
// several (during a key rotation both the old and the new key), each as minisign writes it: an
// optional "untrusted comment:" line, then the key as one base64 line. Blank lines are
// allowed; any other line is an error.
class PublisherKeys
{
public:
    // The key file's name: in the application directory for the user's run, in the
    // installation for root's.
    static constexpr const char* fileName = "velk-update.pub";
    struct Key
    {
        QByteArray id;        // 8 bytes, as stored in the key and in signatures
        QByteArray publicKey; // 32 bytes of an Ed25519 public key
    };

    // Reads the text of a key file. On failure out is left alone and error says what is wrong
    // and on which line.
    static bool parse(const QByteArray& text, PublisherKeys* out, QString* error);

    // A key file holds a few lines per key; anything larger than this is not one.
    static const qint64 maxFileBytes = 64 * 1024;

    // Reads and parses the key file at path, refusing one larger than maxFileBytes. On failure
    // out is left alone and error says why; *unreadable (where given) tells whether the file
    // could not be read at all, error then holding the system's reason.
    static bool readFile(const QString& path, PublisherKeys* out, QString* error,
                         bool* unreadable = nullptr);

    // Reads one key from its base64 line (the second line of a minisign public key file).
    static bool parseKeyLine(const QByteArray& line, Key* key);

    const QVector<Key>& keys() const { return list; }
    bool isEmpty() const { return list.isEmpty(); }

    // The keys with this id; a rotation may, however unlikely, reuse an id.
    QVector<Key> withId(const QByteArray& id) const;

    // A key id as minisign prints it: 16 upper-case hexadecimal digits.
    static QString idText(const QByteArray& id);

private:
    QVector<Key> list;
};
