#include "velkupdaterengine.h"

#include "deltadownload.h"
#include "keptpackages.h"
#include "packagepaths.h"
#include "recordtext.h"
#include "runtrace.h"
#include "systeminstall.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

VelkUpdaterEngine::DownloadState VelkUpdaterEngine::getState() const
{
    if (starting) {
        return Sizing;
    }
    if (verifying || differentialRunning) {
        return Downloading;
    }
    switch (downloader.state()) {
    case PackageDownloader::State::Sizing:
        return Sizing;
    case PackageDownloader::State::Downloading:
        return Downloading;
    case PackageDownloader::State::Aborted:
        return Aborted;
    case PackageDownloader::State::Idle:
        break;
    }
    return Idle;
}

void VelkUpdaterEngine::setDownloadLimits(const PackageDownloader::Limits& newLimits)
{
    downloader.setLimits(newLimits);
}

void VelkUpdaterEngine::beginDownload()
{
    if (starting || verifying || differentialRunning || downloadFailed ||
        downloader.state() != PackageDownloader::State::Idle || downloader.hasFailed()) {
        return;
    }
    downloadCancelled = false;
    RunTrace::mark("download begun");
    // A package that could never be installed is refused before anything is downloaded.
    for (const Update* update : std::as_const(updates)) {
        QString reason;
        if (!VelkUpdatePackage::checkSetUp(*update, env, &reason)) {
            const QString text =
                QCoreApplication::translate("translation", "Cannot run update!", "nc") +
                QLatin1Char('\n') + reason;
            // An "app" package fails its set-up only for want of a client installation.
            rootUnusable = RecordText::utf8(update->getType()) == QLatin1String("app");
            QTimer::singleShot(0, this, [this, text] { refuseRun(text); });
            return;
        }
    }
    starting = true;
    // Started from the event loop, so that even an error found at once (an unusable key file,
    // a downgrade) reaches a caller that connects, or enters its event loop, after this call.
    QTimer::singleShot(0, this, [this] {
        starting = false;
        if (downloadCancelled || !prepareTrust()) {
            return;
        }
        // A package kept from a run answered with Retry is put where the download would store
        // it, and is not fetched again; its signature is checked like any other.
        const KeptPackages kept(keptDir());
        kept.forgetOthers(updates);
        QVector<PackageDownloader::Package> packages;
        earlierAttempts.clear();
        for (int i = 0; i < updates.size(); ++i) {
            const Update* update = updates.at(i);
            if (!kept.reuse(*update, i, workDir)) {
                PackageDownloader::Package package;
                package.name = RecordText::utf8(update->getName());
                package.link = RecordText::utf8(update->getLink());
                package.index = i;
                // What a download cut short had stored: the download goes on behind it.
                KeptPackages::Part part;
                if (kept.takePart(*update, i, workDir, &part)) {
                    package.stored = part.stored;
                    package.total = part.total;
                    package.validator = part.validator;
                }
                packages.append(package);
                // What the run that Retry ended had assembled for it.
                const QString earlier = workDir + PackagePaths::archiveDirName() +
                                        QStringLiteral("/assembled-%1.zip").arg(i);
                if (kept.takeAssembled(*update, earlier)) {
                    earlierAttempts.insert(i, earlier);
                }
            }
        }
        if (packages.isEmpty()) {
            emit downloadProgress(100);
            finishDownload();
            return;
        }
        startPackages(packages);
    });
}

void VelkUpdaterEngine::startPackages(const QVector<PackageDownloader::Package>& packages)
{
    differentialQueue = packages;
    wholeQueue.clear();
    rebuiltPackages.clear();
    inPlaceFiles.clear();
    knownContent.clear();
    downloadNotes.clear();
    // A link that can never be downloaded refuses the run before any traffic: the download
    // judges every link first and says which one.
    for (const PackageDownloader::Package& package : packages) {
        const QUrl url(package.link);
        QString path;
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
            !PackagePaths::archivePath(workDir, package.link, package.index, &path)) {
            differentialQueue.clear();
            wholeQueue = packages;
            break;
        }
    }
    // A package begun whole by an earlier run goes on whole: most of it may be in already.
    for (qsizetype i = differentialQueue.size() - 1; i >= 0; --i) {
        if (differentialQueue.at(i).stored > 0) {
            wholeQueue.prepend(differentialQueue.takeAt(i));
        }
    }
    // In an installation for all users the privileged part installs the client's packages,
    // and it takes nothing but a file with the publisher's signature: those come whole.
    if (SystemInstall::access(env) != SystemInstall::Access::Own) {
        for (qsizetype i = differentialQueue.size() - 1; i >= 0; --i) {
            const Update* update = updates.at(differentialQueue.at(i).index);
            if (RecordText::utf8(update->getType()) == QLatin1String("app")) {
                wholeQueue.prepend(differentialQueue.takeAt(i));
            }
        }
    }
    // One proxy decision for the run, learnt off the windows' thread before any traffic.
    runProxies = ProxyResolver::fromProcess();
    QList<QUrl> links;
    for (const PackageDownloader::Package& package : packages) {
        links << QUrl(package.link);
    }
    runProxies.prepare(links, this, [this] { nextDifferential(); });
}

void VelkUpdaterEngine::nextDifferential()
{
    if (downloadCancelled) {
        return;
    }
    differentialRunning = false;
    if (differentialQueue.isEmpty()) {
        if (wholeQueue.isEmpty()) {
            emit downloadProgress(100);
            finishDownload();
            return;
        }
        RunTrace::mark("downloader starting");
        downloader.start(wholeQueue, workDir, runProxies);
        return;
    }
    differentialRunning = true;
    trying = differentialQueue.takeFirst();
    const Update* update = updates.at(trying.index);
    DeltaDownload::Package package;
    package.identity = PackageIdentity{QByteArray::fromStdString(update->getProject()),
                                       QByteArray::fromStdString(update->getName()),
                                       QByteArray::fromStdString(update->getType()),
                                       QByteArray::fromStdString(update->getVersion())};
    package.link = QUrl(trying.link);
    QString why;
    if (!PackagePaths::archivePath(workDir, trying.link, trying.index, &package.archivePath,
                                   &why)) {
        wholeQueue.append(trying); // the download refuses it with its own message
        nextDifferential();
        return;
    }
    {
        // Only for its target directory: the set-up passed before the download began.
        const VelkUpdatePackage probe(const_cast<Update*>(update), env);
        package.targetDir = probe.getTargetDir();
    }
    package.scratchDir = workDir + PackagePaths::archiveDirName() + QStringLiteral("/delta-") +
                         QString::number(trying.index);
    package.earlierAttempt = earlierAttempts.value(trying.index);
    if (delta == nullptr) {
        delta = new DeltaDownload(downloader.transferPool(), this);
        connect(delta, &DeltaDownload::finished, this, &VelkUpdaterEngine::differentialEnded);
        connect(delta, &DeltaDownload::underway, this, [this] { emit downloadFile(trying.name); });
        connect(delta, &DeltaDownload::progressed, this, [this] {
            emit differentialStatus(delta->bytesFetched(), delta->packageSize());
        });
    }
    delta->setKeys(publisherKeys.isEmpty() ? nullptr : &publisherKeys);
    const ProxyResolver::Choice proxy = runProxies.forUrl(package.link);
    delta->setProxy(proxy.address, proxy.noProxy);
    delta->setMaxPackageBytes(quint64(downloader.getLimits().maxPackageBytes));
    RangeFetch::Settings rangeSettings;
    rangeSettings.stallMs = downloader.getLimits().stallMs;
    delta->setRangeSettings(rangeSettings);
    delta->start(package);
}

void VelkUpdaterEngine::differentialEnded()
{
    differentialRunning = false;
    if (delta->succeeded()) {
        rebuiltPackages.append(trying.index);
        inPlaceFiles.insert(trying.index, delta->inPlace());
        knownContent.insert(trying.index, delta->contentOf());
        downloadNotes.append(QStringLiteral("%1: assembled from its entries, %2 of %3 bytes "
                                            "fetched (%4 entries from disk, %5 of them already "
                                            "in place, %6 patched, %7 fetched; %8 installed "
                                            "files read, %9 known from the last run)")
                                 .arg(trying.name)
                                 .arg(delta->bytesFetched())
                                 .arg(delta->packageSize())
                                 .arg(delta->fromDisk())
                                 .arg(delta->inPlace().size())
                                 .arg(delta->fromPatch())
                                 .arg(delta->fetched())
                                 .arg(delta->filesHashed())
                                 .arg(delta->knownHashes()));
        emit packageRebuilt(trying.name, delta->bytesFetched(), delta->packageSize());
    } else {
        wholeQueue.append(trying);
        downloadNotes.append(QStringLiteral("%1: downloaded whole: %2")
                                 .arg(trying.name, delta->fallbackReason()));
        emit packageWhole(trying.name, delta->fallbackReason());
    }
    if (downloadCancelled) {
        return;
    }
    nextDifferential();
}

void VelkUpdaterEngine::abortDownload()
{
    downloadCancelled = true;
    starting = false;
    verifying = false;
    downloader.abort();
    if (delta != nullptr) {
        delta->cancel();
    }
    differentialQueue.clear();
    differentialRunning = false;
    cancelVerification();
    keepUnfinished();
}

void VelkUpdaterEngine::keepUnfinished()
{
    const KeptPackages kept(keptDir());
    for (const PackageDownloader::Stored& package : downloader.storedPackages()) {
        if (package.index < 0 || package.index >= updates.size()) {
            continue;
        }
        const Update& update = *updates.at(package.index);
        QString error;
        const bool keptIt =
            package.complete
                ? kept.keepWhole(update, package.path, &error)
                : kept.keepPart(update, package.path,
                                {package.stored, package.total, package.validator}, &error);
        if (!keptIt) {
            qWarning("A package is downloaded again by the next run: %s", qPrintable(error));
        }
    }
}

void VelkUpdaterEngine::failDownload(const QString& text)
{
    downloadFailed = true;
    starting = false;
    verifying = false;
    emit error(text);
}

void VelkUpdaterEngine::refuseRun(const QString& text)
{
    recordHistory(QStringLiteral("refused"), text);
    failDownload(text);
}

void VelkUpdaterEngine::retryDownload()
{
    downloader.retry();
}
