#pragma once

#include <QByteArray>
#include <QList>

// Makes minisign keys and signatures with libsodium, for fixtures: the same bytes the minisign
// program writes, without needing the program.
//
//   TestSigner::Key key = TestSigner::makeKey();
//   QByteArray pub = TestSigner::publicKeyFile({key});
//   QByteArray sig = TestSigner::sign(key, content, "velk-package project=velk ...");
class TestSigner
{
public:
    struct Key
    {
        QByteArray id;        // 8 random bytes
        QByteArray publicKey; // 32 bytes
        QByteArray secretKey; // 64 bytes (libsodium's form)
    };

    enum class Algorithm { Prehashed, Legacy };

    static Key makeKey();

    // A public key file holding these keys, each with its comment line.
    static QByteArray publicKeyFile(const QList<Key>& keys);

    // A .minisig text for content with this trusted comment.
    static QByteArray sign(const Key& key, const QByteArray& content,
                           const QByteArray& trustedComment,
                           Algorithm algorithm = Algorithm::Prehashed);

    // The trusted comment of a package: "velk-package project=P name=N type=T version=V".
    static QByteArray packageComment(const QByteArray& project, const QByteArray& name,
                                     const QByteArray& type, const QByteArray& version);
};
