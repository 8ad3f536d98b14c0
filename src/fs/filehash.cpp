/*
 * Hashes what a device or a named file holds with SHA-256 and returns it as lowercase hex; a
 * failed open, seek or read returns an empty array.
 */
#include "filehash.h"

#include <QCryptographicHash>
#include <QFile>

namespace FileHash {

QByteArray sha256Hex(QIODevice* device)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!device->seek(0) || !hash.addData(device)) {
        return QByteArray();
    }
    return hash.result().toHex();
}

QByteArray sha256Hex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return sha256Hex(&file);
}

} // namespace FileHash
