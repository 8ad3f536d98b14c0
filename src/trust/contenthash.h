#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QIODevice;

// The hash that names a file's content in an entry index: BLAKE2b with 32 bytes of output
// (libsodium's generic hash), fed piece by piece so that no file is ever held whole.
class ContentHash
{
public:
    static constexpr int size = 32;

    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;

    void add(const char* data, qint64 count);
    void add(const QByteArray& data) { add(data.constData(), data.size()); }
    // The hash of everything added; the object is spent afterwards.
    QByteArray result();

    static QByteArray of(const QByteArray& data);
    // Everything left in device, read to its end; false when it cannot be read.
    static bool ofDevice(QIODevice& device, QByteArray* hash, qint64* bytes = nullptr);
    // false with the path and the cause in error when the file cannot be read.
    static bool ofFile(const QString& path, QByteArray* hash, qint64* bytes, QString* error);

private:
    struct State;
    std::unique_ptr<State> state;
};
