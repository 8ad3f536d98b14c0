#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The versions the client says are installed, as it told them in its update query: the key
// is the component ID (project, name and type joined), the value the version.
class InstalledVersions
{
public:
    InstalledVersions() = default;

    // Reads every "component" element of the query (UTF-8). A query that breaks off keeps the
    // components read before the fault; nothing here is needed for the update itself.
    static InstalledVersions fromQuery(const QByteArray& query);

    // The installed version of the component, empty when the query did not name it.
    QString version(const QString& project, const QString& name, const QString& type) const;

    bool contains(const QString& project, const QString& name, const QString& type) const;

private:
    QHash<QString, QString> versions;
};
