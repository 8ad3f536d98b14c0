#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

// The SHA-256 of a file's content, in hexadecimal, as signatures' records and the kept
// packages' names carry it. Empty when the content cannot be read to the end.
namespace FileHash {

// Of what device holds, read from its start.
QByteArray sha256Hex(QIODevice* device);
QByteArray sha256Hex(const QString& path);

} // namespace FileHash
