#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The installed version of each component, as the client's update query names them:
// "<s><update><component project='P' name='N' type='T' version='V'/>...</update></s>". The
// client writes the values in apostrophes and, so far, unescaped; both that and escaped
// values are read. What cannot be read names no component, and nothing is compared for it.
class InstalledVersions
{
public:
    // query: the bytes sent to the update server (UTF-8), so that the names compare byte for
    // byte with those of the offered updates.
    static InstalledVersions fromQuery(const QByteArray& query);

    void set(const QByteArray& project, const QByteArray& name, const QByteArray& type,
             const QByteArray& version);
    // Null when the query did not name the component.
    QByteArray versionOf(const QByteArray& project, const QByteArray& name,
                         const QByteArray& type) const;
    // The same for record texts: the installed version as text, empty when the query did not
    // name the component.
    QString version(const QString& project, const QString& name, const QString& type) const;
    bool contains(const QString& project, const QString& name, const QString& type) const;
    int size() const { return versions.size(); }

private:
    QHash<QByteArray, QByteArray> versions;
};
