/*
 * Builds content that repeats exactly: each function seeds its own QRandomGenerator, so the same
 * seed always gives the same bytes.
 */
#include "releasedata.h"

#include <QRandomGenerator>

namespace ReleaseData {

QByteArray noise(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& c : out) {
        // bounded(256) yields 0 to 255, so every byte value can occur.
        c = static_cast<char>(generator.bounded(256));
    }
    return out;
}

QByteArray lines(int count, const QByteArray& word)
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        // Example: lines(2, "a") gives "a 0\na 1\n".
        out += word + ' ' + QByteArray::number(i) + '\n';
    }
    return out;
}

QByteArray edited(QByteArray data, int places, quint32 seed)
{
    QRandomGenerator generator(seed);
    for (int i = 0; i < places; ++i) {
        // at stays below size minus 16, so each 16-byte run ends inside data; runs may overlap.
        const int at = generator.bounded(data.size() - 16);
        for (int j = 0; j < 16; ++j) {
            data[at + j] = static_cast<char>(generator.bounded(256));
        }
    }
    return data;
}

} // namespace ReleaseData
