#pragma once

#include "differentialdownload.h"
#include "downloadcost.h"
#include "packagedownloader.h"
#include "proxyresolver.h"
#include "publisherkeys.h"
#include "runenvironment.h"
#include "runpackage.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVector>

class Transfer;
class TransferPool;

// Works out in the background what the download will take, while the offer is read: the
// whole packages' sizes first (a HEAD each), then, one package after the other, an attempt to
// assemble each package that may be, which stops at its plan. The download takes those
// attempts over instead of fetching their index, directory and manifest again. Nothing is
// changed and no package is downloaded.
class EstimateStage : public QObject
{
    Q_OBJECT

public:
    // workDir: the run's working directory, where the attempts keep their scratch files.
    EstimateStage(const RunEnvironment& env, const QString& workDir) : env(env), workDir(workDir) {}
    ~EstimateStage() override;

    void setLimits(const PackageDownloader::Limits& newLimits) { limits = newLimits; }

    // Estimates packages with the publisher's keys over pool, which must outlive this stage's
    // transfers (see shutdown()).
    void start(const RunPackages& packages, const PublisherKeys& keys, TransferPool& pool);
    // Ends at once with nothing known, for count packages: the run will be refused.
    void skip(int count);
    bool hasStarted() const { return started; }
    bool isComplete() const { return complete; }

    // By package number: what each package takes, as far as known.
    const QVector<DownloadCost>& costs() const { return packageCosts; }
    DownloadCost costOf(int index) const { return packageCosts.value(index); }
    // The download planned package index itself.
    void notePlan(int index, qint64 whole, qint64 fetch);
    // The proxy decision made for the run, which the download keeps to; none when the estimate
    // was skipped, and the download then makes its own.
    bool hasProxies() const { return proxiesMade; }
    const ProxyResolver& proxies() const { return runProxies; }

    // The download has begun: no further package is planned.
    void stopPlanning() { queue.clear(); }
    // The attempt begun for package index, which the caller owns from here on, with nothing
    // of it connected here; nullptr: none.
    DifferentialDownload* takeAttempt(int index);
    // Cancels every attempt and ends the estimate.
    void abort();
    // Deletes the size queries and the attempts at once: their transfers live on the pool that
    // start() was given, which may go right after.
    void shutdown();

signals:
    // A figure came in (costs()), or the estimate ended.
    void estimated();

private:
    void querySizes();
    void sizeKnown(Transfer* head, int index, bool assembled);
    void next();
    void end();
    void drop(int index);
    void attemptPlanned(DifferentialDownload* attempt);
    void attemptEnded(DifferentialDownload* attempt);

    RunEnvironment env;
    QString workDir;
    PackageDownloader::Limits limits;
    TransferPool* pool = nullptr;
    RunPackages packages;
    PublisherKeys keys;
    ProxyResolver runProxies;
    bool proxiesMade = false;

    QVector<DownloadCost> packageCosts;
    bool started = false;
    bool complete = false;
    QVector<PackageDownloader::Package> queue;  // still to plan
    DifferentialDownload* estimating = nullptr; // being planned
    QList<Transfer*> sizeQueries;
    // By package number: attempts started here, for the download to take over.
    QHash<int, DifferentialDownload*> prepared;
};
