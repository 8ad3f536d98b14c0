/*
 * Derives the entry names a package's manifest may have, one from its link's path and one from its
 * name, and picks the first that a caller-given test finds in the archive.
 */
#include "manifestlocator.h"

#include "containedpath.h"

#include <QUrl>

QString ManifestLocator::linkEntry(const QUrl& link)
{
    if (!link.isValid()) {
        return QString();
    }
    return linkEntryForPath(link.path(QUrl::FullyDecoded));
}

QString ManifestLocator::linkEntryForPath(const QString& path)
{
    const QLatin1String zip(".zip");
    if (!path.startsWith(QLatin1Char('/')) || !path.endsWith(zip) || path.contains(QChar(0))) {
        return QString();
    }
    QString entry = path.mid(1);
    entry.chop(zip.size());
    // The path is taken as it stands, never cleaned: a link that needs cleaning names no entry.
    const QStringList segments = entry.split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
            return QString();
        }
    }
    return entry + QStringLiteral(".xml");
}

QString ManifestLocator::nameEntry(const QString& packageName)
{
    return packageName + QStringLiteral(".xml");
}

QStringList ManifestLocator::candidates(const QString& linkEntry, const QString& packageName)
{
    QStringList result;
    if (!linkEntry.isEmpty()) {
        result.append(linkEntry);
    }
    const QString byName = nameEntry(packageName);
    // When the link names the same entry as the package name, it is listed once.
    if (!result.contains(byName)) {
        result.append(byName);
    }
    return result;
}

QString ManifestLocator::find(const QString& linkEntry, const QString& packageName,
                              const std::function<bool(const QString&)>& holds)
{
    for (const QString& candidate : candidates(linkEntry, packageName)) {
        // A name that would climb out of the archive names no entry of it.
        QString key;
        // A candidate that cleanRelative refuses is skipped, and the next one is tried.
        if (ContainedPath::cleanRelative(candidate, &key) && holds(key)) {
            return key;
        }
    }
    return QString();
}
