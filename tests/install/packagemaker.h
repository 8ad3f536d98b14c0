#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class Update;

// Packages as the update server offers them, for installation-run and whole-run tests: the
// ZIP archive with its manifest, the Update record, and the answer element of the server.
struct PackageRecipe
{
    struct File
    {
        QByteArray path; // directory inside the target ("" for the target itself)
        QByteArray name;
        QByteArray content;        // what the archive holds for it
        QByteArray action = "add"; // "add" or "remove"
        bool inArchive = true;     // false: the manifest names a file the archive lacks
    };

    QByteArray project = "velk";
    QByteArray name;
    QByteArray type = "app";
    QByteArray version = "2.0";
    QByteArray linkName; // the archive's file name without ".zip"; empty: the name
    QList<File> files;
    // Appended to the manifest after the file entries, e.g. a "package" element naming another
    // project, which makes the install fail once the entries before it are carried out.
    QByteArray manifestTail;

    static PackageRecipe make(const QByteArray& name, const QByteArray& type = "app");

    PackageRecipe& add(const QByteArray& path, const QByteArray& fileName,
                       const QByteArray& content);
    PackageRecipe& remove(const QByteArray& path, const QByteArray& fileName);
    // An entry whose source is missing from the archive: "Cannot copy file ..." once reached.
    PackageRecipe& addMissing(const QByteArray& path, const QByteArray& fileName);
    PackageRecipe& failAfterEntries();

    // The link's path: "/<name>.zip" (or "/<linkName>.zip"). The manifest is "<name>.xml"
    // whatever the link, and stays out of the report.
    QString linkPath() const;
    QByteArray manifest() const;
    // Archive entries other than the manifest, sorted: what the report lists.
    QStringList reportLines() const;
    // Writes the archive; false with the reason in error.
    bool writeArchive(const QString& path, QString* error = nullptr) const;
    // Writes the archive where the installation run looks for it (as if downloaded), as the
    // index-th package of the run.
    bool writeIntoWorkDir(const QString& workDir, int index,
                          const QString& linkBase = QString()) const;
    // A record as the update check makes it; linkBase is e.g. "http://127.0.0.1:1234".
    Update* makeUpdate(const QString& linkBase = QStringLiteral("http://127.0.0.1")) const;
    // The server's "request" element offering this package.
    QByteArray answerRequest(const QString& linkBase) const;
};

// The update server's answer offering the packages, in order.
QByteArray updateAnswer(const QList<PackageRecipe>& packages, const QString& linkBase);
