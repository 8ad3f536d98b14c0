#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// A client installation to install packages into, over and over, one per fuzzer input. It
// lies beside a sentinel directory and the working directory, in a scratch directory of its
// own. After every input it checks what an install and its rollback must never break, and
// aborts (which the fuzzer reports as a crash) when one of them did:
// - nothing outside the installation and the working directory has changed;
// - once the package is rolled back, the installation holds exactly what it held before.
class PackagePlayground
{
public:
    static PackagePlayground& instance();

    // Installs the archive as the package "core" of type "app"; whether it went in.
    bool installArchive(const QByteArray& archive);
    // Installs a valid package whose manifest is the given text.
    void installWithManifest(const QByteArray& manifest);

private:
    PackagePlayground();
    void reset();
    void check(bool installed, bool unwound, const char* stage) const;
    QByteArray zipOf(const QMap<QByteArray, QByteArray>& entries) const;

    QTemporaryDir scratch;
    QString root;
    QString work;
    QString sentinel;
    QString home;
    QMap<QString, QByteArray> rootBefore;
    QMap<QString, QByteArray> outsideBefore;
    QMap<QByteArray, QByteArray> payload; // the package's files beside its manifest
};
