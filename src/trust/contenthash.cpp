/*
 * Wraps libsodium's incremental generic hash behind a private State, so the header needs no sodium
 * include. The constructor initialises the hash, add() feeds each piece and result() finishes it
 * once. of(), ofDevice() and ofFile() are one-shot helpers built on that sequence, the last two
 * reading in pieces of 256 KiB.
 */
#include "contenthash.h"

#include <QCoreApplication>
#include <QFile>
#include <QIODevice>

#include <sodium.h>

struct ContentHash::State
{
    crypto_generichash_state sodium;
};

ContentHash::ContentHash() : state(new State)
{
    // sodium_init may be called again and again; the generic hash works without it as well,
    // but the library wants it called first.
    static const bool ready = sodium_init() >= 0;
    // The static makes sodium_init run at most once per process, for whichever ContentHash is made
    // first.
    Q_UNUSED(ready);
    // No key (nullptr, 0) and an output length of size, 32 bytes.
    crypto_generichash_init(&state->sodium, nullptr, 0, size);
}

ContentHash::~ContentHash() = default;

void ContentHash::add(const char* data, qint64 count)
{
    crypto_generichash_update(&state->sodium, reinterpret_cast<const unsigned char*>(data),
                              static_cast<unsigned long long>(count));
}

QByteArray ContentHash::result()
{
    QByteArray out(size, Qt::Uninitialized);
    crypto_generichash_final(&state->sodium, reinterpret_cast<unsigned char*>(out.data()), size);
    return out;
}

QByteArray ContentHash::of(const QByteArray& data)
{
    ContentHash hash;
    hash.add(data);
    return hash.result();
}

bool ContentHash::ofDevice(QIODevice& device, QByteArray* hash, qint64* bytes)
{
    ContentHash running;
    QByteArray piece(256 * 1024, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 got = device.read(piece.data(), piece.size());
        if (got < 0) {
            return false;
        }
        // A read of zero bytes short of the end counts as a failure, so a stalled device never
        // yields the hash of only part of its content.
        if (got == 0) {
            if (!device.atEnd()) {
                return false;
            }
            break;
        }
        running.add(piece.constData(), got);
        total += got;
    }
    *hash = running.result();
    // total counts the bytes hashed and is handed back only when a pointer is given.
    if (bytes != nullptr) {
        *bytes = total;
    }
    return true;
}

bool ContentHash::ofFile(const QString& path, QByteArray* hash, qint64* bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QCoreApplication::translate("translation", "Cannot read %1 (%2)", "nc")
                     .arg(path, file.errorString());
        return false;
    }
    if (!ofDevice(file, hash, bytes)) {
        *error = QCoreApplication::translate("translation", "Cannot read %1 (%2)", "nc")
                     .arg(path, file.errorString());
        return false;
    }
    return true;
}
