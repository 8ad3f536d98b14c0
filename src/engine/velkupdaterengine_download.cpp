#include "velkupdaterengine.h"

#include "keptpackages.h"
#include "recordtext.h"
#include "runtrace.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QCoreApplication>
#include <QTimer>

VelkUpdaterEngine::DownloadState VelkUpdaterEngine::getState() const
{
    if (starting) {
        return Sizing;
    }
    if (verifying) {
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
    if (starting || verifying || downloadFailed ||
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
            QTimer::singleShot(0, this, [this, text] { failDownload(text); });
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
        for (int i = 0; i < updates.size(); ++i) {
            const Update* update = updates.at(i);
            if (!kept.reuse(*update, i, workDir)) {
                packages.append({RecordText::utf8(update->getName()),
                                 RecordText::utf8(update->getLink()), i});
            }
        }
        if (packages.isEmpty()) {
            emit downloadProgress(100);
            finishDownload();
            return;
        }
        RunTrace::mark("downloader starting");
        downloader.start(packages, workDir, ProxyResolver::fromProcess());
    });
}

void VelkUpdaterEngine::abortDownload()
{
    downloadCancelled = true;
    starting = false;
    verifying = false;
    downloader.abort();
    cancelVerification();
}

void VelkUpdaterEngine::failDownload(const QString& text)
{
    downloadFailed = true;
    starting = false;
    verifying = false;
    emit error(text);
}

void VelkUpdaterEngine::retryDownload()
{
    downloader.retry();
}
