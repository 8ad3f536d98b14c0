/*
 * Names the updater's state directory and joins it onto a cleaned root path.
 */
#include "statedir.h"

#include <QDir>

namespace StateDir {

QString name()
{
    return QStringLiteral(".velk-update");
}

QString of(const QString& root)
{
    return QDir::cleanPath(root) + QLatin1Char('/') + name();
}

} // namespace StateDir
