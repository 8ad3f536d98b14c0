#pragma once

#include <QString>
#include <QStringList>

// Builds an update package: a ZIP archive holding every file of a release directory and the
// package manifest that tells the installer to add each of them and, given the previous
// release, to remove the files that are gone.
namespace PackageBuilder {

struct Options
{
    QString project;
    QString name;
    QString type;        // "app" or "plugin"
    QString sourceDir;   // the new release
    QString previousDir; // the release it replaces; empty when there is none
    QString outputPath;  // the archive to write; must end in ".zip"; its directory is made
    QString archivePath; // path of the archive below the server's root; empty = file name
    int level = 6;       // deflate level, 0 stores
};

struct Summary
{
    QString manifestEntry; // name of the manifest inside the archive
    QStringList added;     // relative paths, sorted
    QStringList removed;   // relative paths, sorted
    qint64 bytes = 0;      // uncompressed size of the added files
};

// Name of the manifest entry of the package with the given name ("core" gives "core.xml", at
// the archive's root), where the installer looks when the archive holds no manifest at the
// path it is served under. A file of the release at either place is refused.
QString manifestEntryFor(const QString& packageName);

// The manifest text for the given entries (relative paths with "/" separators).
QByteArray manifest(const QString& project, const QString& name, const QString& type,
                    const QStringList& added, const QStringList& removed);

// Writes the archive. On failure nothing is left at outputPath (an existing archive there
// stays as it was) and error names the path and the cause.
bool build(const Options& options, Summary* summary, QString* error);

} // namespace PackageBuilder
