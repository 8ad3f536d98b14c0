#include "packageroute.h"

#include "keptpackages.h"
#include "packagepaths.h"
#include "systeminstall.h"
#include "velkupdatepackage.h"

PackageDownloader::Package PackageRoute::jobOf(const RunPackage& package)
{
    PackageDownloader::Package job;
    job.name = package.name();
    job.link = package.link;
    job.index = package.index;
    return job;
}

QVector<PackageDownloader::Package> PackageRoute::jobsOf(const RunPackages& packages)
{
    QVector<PackageDownloader::Package> jobs;
    for (const RunPackage& package : packages) {
        jobs.append(jobOf(package));
    }
    return jobs;
}

QList<QUrl> PackageRoute::linksOf(const QVector<PackageDownloader::Package>& jobs)
{
    QList<QUrl> links;
    for (const PackageDownloader::Package& job : jobs) {
        links << QUrl(job.link);
    }
    return links;
}

void PackageRoute::split(const QVector<PackageDownloader::Package>& jobs,
                         const RunPackages& packages, const RunEnvironment& env,
                         QVector<PackageDownloader::Package>* differential,
                         QVector<PackageDownloader::Package>* whole)
{
    *differential = jobs;
    whole->clear();
    // A link that can never be downloaded refuses the run before any traffic: the download
    // judges every link first and says which one.
    for (const PackageDownloader::Package& job : jobs) {
        const QUrl url(job.link);
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
            packages.at(job.index).archivePath.isEmpty()) {
            differential->clear();
            *whole = jobs;
            return;
        }
    }
    // A package begun whole by an earlier run goes on whole: most of it may be in already.
    for (qsizetype i = differential->size() - 1; i >= 0; --i) {
        if (differential->at(i).stored > 0) {
            whole->prepend(differential->takeAt(i));
        }
    }
    // In an installation for all users the privileged part installs the client's packages,
    // and it takes nothing but a file with the publisher's signature: those come whole.
    if (SystemInstall::access(env) != SystemInstall::Access::Own) {
        for (qsizetype i = differential->size() - 1; i >= 0; --i) {
            if (packages.at(differential->at(i).index).isClient()) {
                whole->prepend(differential->takeAt(i));
            }
        }
    }
}

bool PackageRoute::attemptFor(const RunPackage& run, const RunEnvironment& env,
                              const QString& workDir, DifferentialDownload::Package* package,
                              QString* why)
{
    package->identity = run.identity;
    package->link = QUrl(run.link);
    if (run.archivePath.isEmpty()) {
        *why = run.archiveProblem;
        return false;
    }
    package->archivePath = run.archivePath;
    {
        // Only for its target directory: the set-up passed before the download began.
        const VelkUpdatePackage probe(run, env);
        package->targetDir = probe.getTargetDir();
    }
    package->scratchDir = workDir + PackagePaths::archiveDirName() + QStringLiteral("/delta-") +
                          QString::number(run.index);
    package->earlierAttempt = run.earlierAttempt;
    // What a cancelled attempt of the same offer fetched is not fetched again.
    package->keptPieces = KeptPackages::of(env).piecesDir(*run.offer);
    return true;
}

DifferentialDownload* PackageRoute::newAttempt(TransferPool& pool,
                                               const PackageDownloader::Limits& limits,
                                               QObject* parent)
{
    auto* attempt = new DifferentialDownload(pool, parent);
    attempt->setMaxPackageBytes(quint64(limits.maxPackageBytes));
    RangeFetch::Settings rangeSettings;
    rangeSettings.stallMs = limits.stallMs;
    attempt->setRangeSettings(rangeSettings);
    return attempt;
}
