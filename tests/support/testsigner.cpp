/*
 * Builds minisign-format test keys, public key files and signatures with libsodium's Ed25519
 * calls. makeKey supplies the Key that publicKeyFile and sign read. sign puts the algorithm tag
 * "Ed" or "ED" before the key id and signs either the content or its 64-byte BLAKE2b hash. It then
 * signs that signature followed by the trusted comment, which gives the global signature.
 */
#include "testsigner.h"

#include <sodium.h>

namespace {

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

QByteArray detached(const QByteArray& message, const QByteArray& secretKey)
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(bytes(signature), nullptr, bytes(message),
                         static_cast<unsigned long long>(message.size()), bytes(secretKey));
    return signature;
}

// Writes the 8 id bytes last to first in upper-case hex, so id bytes 01 02 03 04 05 06 07 08 print
// as 0807060504030201.
QByteArray idText(const QByteArray& id)
{
    QByteArray reversed;
    for (int i = id.size() - 1; i >= 0; --i) {
        reversed.append(id.at(i));
    }
    return reversed.toHex().toUpper();
}

} // namespace

TestSigner::Key TestSigner::makeKey()
{
    // If libsodium cannot start, the returned Key has empty id and key bytes.
    if (sodium_init() < 0) {
        return Key();
    }
    Key key;
    key.id.resize(8);
    randombytes_buf(bytes(key.id), 8);
    key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    key.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(bytes(key.publicKey), bytes(key.secretKey));
    return key;
}

QByteArray TestSigner::publicKeyFile(const QList<Key>& keys)
{
    QByteArray text;
    for (const Key& key : keys) {
        text += "untrusted comment: minisign public key " + idText(key.id) + "\n";
        text += (QByteArray("Ed") + key.id + key.publicKey).toBase64() + "\n";
    }
    return text;
}

QByteArray TestSigner::sign(const Key& key, const QByteArray& content,
                            const QByteArray& trustedComment, Algorithm algorithm)
{
    QByteArray message = content;
    QByteArray name = "Ed";
    if (algorithm == Algorithm::Prehashed) {
        name = "ED";
        // Prehashed mode signs the 64-byte unkeyed BLAKE2b hash of content, not the content
        // itself.
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash(bytes(message), crypto_generichash_BYTES_MAX, bytes(content),
                           static_cast<unsigned long long>(content.size()), nullptr, 0);
    }
    const QByteArray signature = detached(message, key.secretKey);
    // The global signature covers the detached signature followed by the trusted comment, which
    // ties the comment to that signature.
    const QByteArray global = detached(signature + trustedComment, key.secretKey);
    return "untrusted comment: signature from minisign secret key\n" +
           (name + key.id + signature).toBase64() + "\ntrusted comment: " + trustedComment + "\n" +
           global.toBase64() + "\n";
}

QByteArray TestSigner::packageComment(const QByteArray& project, const QByteArray& name,
                                      const QByteArray& type, const QByteArray& version)
{
    return "velk-package project=" + project + " name=" + name + " type=" + type +
           " version=" + version;
}
