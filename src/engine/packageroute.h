#pragma once

#include "differentialdownload.h"
#include "packagedownloader.h"
#include "runenvironment.h"
#include "runpackage.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QVector>

class QObject;
class TransferPool;

// How the packages of a run travel: assembled from their entries where they may be, else
// whole. The estimate and the download route them alike, so that the download can take over
// what the estimate began.
class PackageRoute
{
public:
    // What the downloader is given of package, and of every package of a run.
    static PackageDownloader::Package jobOf(const RunPackage& package);
    static QVector<PackageDownloader::Package> jobsOf(const RunPackages& packages);
    static QList<QUrl> linksOf(const QVector<PackageDownloader::Package>& jobs);

    // Splits jobs into those first tried from their entries, one after the other, and those
    // downloaded whole.
    static void split(const QVector<PackageDownloader::Package>& jobs, const RunPackages& packages,
                      const RunEnvironment& env, QVector<PackageDownloader::Package>* differential,
                      QVector<PackageDownloader::Package>* whole);
    // The attempt to assemble package, with its scratch space in workDir; false (with why)
    // when it must come whole.
    static bool attemptFor(const RunPackage& package, const RunEnvironment& env,
                           const QString& workDir, DifferentialDownload::Package* attempt,
                           QString* why);
    // An attempt over pool within the download's limits.
    static DifferentialDownload*
    newAttempt(TransferPool& pool, const PackageDownloader::Limits& limits, QObject* parent);
};
