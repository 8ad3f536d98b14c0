#include "privilegedprotocol.h"

namespace PrivilegedProtocol {

QByteArray line(const QByteArray& keyword, const QStringList& fields)
{
    QByteArray out = keyword;
    for (const QString& field : fields) {
        out += ' ';
        // Percent-encoded, a field holds no blank, line feed or control character; an empty
        // field still takes its place.
        const QByteArray encoded = field.toUtf8().toPercentEncoding();
        out += encoded.isEmpty() ? QByteArray("%") : encoded;
    }
    out += '\n';
    return out;
}

bool parse(const QByteArray& text, QByteArray* keyword, QStringList* fields)
{
    const QList<QByteArray> parts = text.trimmed().split(' ');
    if (parts.isEmpty() || parts.first().isEmpty()) {
        return false;
    }
    *keyword = parts.first();
    fields->clear();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        fields->append(parts.at(i) == "%"
                           ? QString()
                           : QString::fromUtf8(QByteArray::fromPercentEncoding(parts.at(i))));
    }
    return true;
}

} // namespace PrivilegedProtocol
