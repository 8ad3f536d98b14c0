#pragma once

#include <QByteArray>

// Contents for the files of made-up releases, the same for the same arguments: bytes that do
// not compress, text that does, and a copy with a few places overwritten, as a new build of a
// binary differs from the last.
namespace ReleaseData {

QByteArray noise(int size, quint32 seed);
// count lines "word N".
QByteArray lines(int count, const QByteArray& word);
// data with places runs of 16 bytes overwritten at spots chosen by seed.
QByteArray edited(QByteArray data, int places, quint32 seed);

} // namespace ReleaseData
