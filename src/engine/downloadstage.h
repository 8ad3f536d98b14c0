#pragma once

#include "differentialdownload.h"
#include "downloadcost.h"
#include "downloadmeter.h"
#include "packagedownloader.h"
#include "proxyresolver.h"
#include "publisherkeys.h"
#include "runenvironment.h"
#include "runpackage.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class TransferPool;
class Update;

// The download of a run's packages: those kept from an earlier run taken back, each package
// that may be assembled from its entries tried one after the other, then what is left fetched
// whole by the PackageDownloader, with one bar and one set of figures over both. What it
// stored when cancelled or given up is kept for the next run of the same offer.
class DownloadStage : public QObject
{
    Q_OBJECT

public:
    // What the estimate found out, as the facade hands it over: the attempt it began for a
    // package, which the download owns from then on (nullptr: none), and what a package takes.
    struct Estimate
    {
        std::function<DifferentialDownload*(int index)> takeAttempt;
        std::function<DownloadCost(int index)> costOf;
    };

    // workDir: the run's working directory, where the packages are stored.
    DownloadStage(const RunEnvironment& env, const QString& workDir);
    ~DownloadStage() override;

    void setLimits(const PackageDownloader::Limits& limits) { downloader.setLimits(limits); }
    void setEstimate(Estimate estimate) { fromEstimate = std::move(estimate); }
    // The pool of every transfer of the run: the estimate's and the signatures' use it too.
    TransferPool& transferPool() { return downloader.transferPool(); }

    // Downloads packages (the offers' records, which hold the offers themselves) verified
    // with keys through proxies; finished() or error() follows.
    void start(const RunPackages& packages, const QVector<Update*>& offers,
               const PublisherKeys& keys, const ProxyResolver& proxies);
    // After error(): fetches what is missing, resuming what is already stored.
    void retry() { downloader.retry(); }
    void abort();
    // Moves what the download stored (whole packages, and parts it can go on from) into
    // keeping for the next run of the same offers.
    void keepUnfinished(const QVector<Update*>& offers) const;
    // Deletes the attempts at once and stops the downloader without a word: their transfers
    // live on its pool.
    void shutdown();

    PackageDownloader::State state() const { return downloader.state(); }
    // A package is being assembled from its entries.
    bool isAssembling() const { return differentialRunning; }
    bool hasFailed() const { return downloader.hasFailed(); }
    // The packages as downloaded: where each came from, what an assembled one left in place.
    const RunPackages& packages() const { return run; }
    // One line per package, for the run's log; one per assembled package, for the report.
    const QStringList& notes() const { return downloadNotes; }
    const QStringList& savings() const { return savingLines; }

signals:
    void progress(int done);
    void file(const QString& name);
    void status(qint64 received, qint64 total, double bytesPerSecond);
    void resuming(const QString& name, int attempt, int tries, const QString& reason);
    void packageDifferential(const QString& name, qint64 fetched, qint64 whole);
    void packageWhole(const QString& name, const QString& reason);
    // The plan of package index is known: what it takes whole and what will be fetched.
    void planned(int index, qint64 whole, qint64 fetch);
    void finished();
    void error(const QString& text);

private:
    void startPackages(const QVector<PackageDownloader::Package>& jobs);
    void next();
    void takeOver(DifferentialDownload* ready);
    void adopt(DifferentialDownload* attempt);
    void ended();
    void noteAssembled();
    // The bar, speed and time left while packages are assembled: what is fetched against what
    // the plans say will be.
    void report();

    RunEnvironment env;
    QString workDir;
    PackageDownloader downloader;
    Estimate fromEstimate;
    RunPackages run;
    PublisherKeys keys;
    ProxyResolver runProxies; // the proxies of this run's downloads
    bool cancelled = false;   // abort() since the last start()

    DifferentialDownload* attempt = nullptr;
    QVector<PackageDownloader::Package> differentialQueue; // still to try
    QVector<PackageDownloader::Package> wholeQueue;        // to be downloaded whole
    PackageDownloader::Package trying;
    bool differentialRunning = false;
    QStringList downloadNotes;
    QStringList savingLines;
    qint64 differentialSpent = 0; // fetched by the attempts that ended in this download
    qint64 lastWholeReceived = 0; // the whole download's last report
    qint64 lastWholeTotal = 0;
    qint64 lastDifferentialBytes = 0;
    DownloadMeter differentialMeter;
};
