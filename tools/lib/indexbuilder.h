#pragma once

#include <QString>
#include <QStringList>

#include <QtGlobal>

// Writes the entry index beside a finished package (ARCHIVE.index) and, from earlier releases,
// the patch file (ARCHIVE.patch): a zstd frame per large changed file, made with the earlier
// file as its reference and long-distance matching, listed in the index under the hash of the
// file it applies to. See EntryIndex for the format.
namespace IndexBuilder {

struct Options
{
    QString archive;   // the package, as PackageBuilder wrote it
    QString sourceDir; // the release it packs
    QString project;
    QString name;
    QString type;
    QString version;
    QStringList deltaFrom;          // earlier releases to make patches from
    quint64 patchMinSize = 1 << 20; // smaller changed files are fetched whole
    int patchLevel = 19;            // zstd level
};

struct Summary
{
    int entries = 0;
    int patches = 0;
    quint64 patchBytes = 0;
    // The files that would have had a patch but lie above the size a patch may rebuild.
    QStringList tooLargeToPatch;
};

QString indexPathFor(const QString& archive);
QString patchPathFor(const QString& archive);

// On failure neither file is left half-written (earlier ones of the archive are removed, as
// they no longer describe it) and error names the path and the cause.
bool build(const Options& options, Summary* summary, QString* error);

} // namespace IndexBuilder
