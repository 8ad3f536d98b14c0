#include "componentkey.h"

#include <QList>

namespace ComponentKey {

QByteArray encode(const QByteArray& project, const QByteArray& name, const QByteArray& type)
{
    return project.toPercentEncoding() + ' ' + name.toPercentEncoding() + ' ' +
           type.toPercentEncoding();
}

bool decode(const QByteArray& key, QByteArray* project, QByteArray* name, QByteArray* type)
{
    const QList<QByteArray> parts = key.split(' ');
    if (parts.size() != 3) {
        return false;
    }
    QByteArray decoded[3];
    for (int i = 0; i < 3; ++i) {
        decoded[i] = QByteArray::fromPercentEncoding(parts.at(i));
    }
    // Only the one spelling encode() gives: "%41" and "A" are not two keys for one part.
    if (encode(decoded[0], decoded[1], decoded[2]) != key) {
        return false;
    }
    *project = decoded[0];
    *name = decoded[1];
    *type = decoded[2];
    return true;
}

} // namespace ComponentKey
