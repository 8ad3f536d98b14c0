/*
 * Parses the component elements of an update query into a hash from joined component ID to
 * version, and answers lookups from that hash. version and contains rebuild the key the same way
 * fromQuery does, so a lookup matches only when project, name and type are joined in that order.
 */
#include "installedversions.h"

#include <QXmlStreamReader>

InstalledVersions InstalledVersions::fromQuery(const QByteArray& query)
{
    InstalledVersions result;
    QXmlStreamReader xml(query);
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() != QXmlStreamReader::StartElement ||
            xml.name() != QLatin1String("component")) {
            continue;
        }
        const QXmlStreamAttributes a = xml.attributes();
        // The parts are joined with no separator, so project "ab" with name "c" and project "a"
        // with name "bc" give the same key, and the first one read is kept.
        const QString id = a.value(QLatin1String("project")).toString() +
                           a.value(QLatin1String("name")).toString() +
                           a.value(QLatin1String("type")).toString();
        // The first entry of an ID wins, as in the query builder.
        if (!result.versions.contains(id)) {
            result.versions.insert(id, a.value(QLatin1String("version")).toString());
        }
    }
    return result;
}

QString InstalledVersions::version(const QString& project, const QString& name,
                                   const QString& type) const
{
    return versions.value(project + name + type);
}

bool InstalledVersions::contains(const QString& project, const QString& name,
                                 const QString& type) const
{
    return versions.contains(project + name + type);
}
