#include "velkupdaterengine.h"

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
    QVector<PackageDownloader::Package> packages;
    for (const Update* update : std::as_const(updates)) {
        packages.append({RecordText::utf8(update->getName()), RecordText::utf8(update->getLink())});
    }
    starting = true;
    // Started from the event loop, so that even an error found at once (an unusable key file,
    // a downgrade) reaches a caller that connects, or enters its event loop, after this call.
    QTimer::singleShot(0, this, [this, packages] {
        starting = false;
        if (downloadCancelled || !prepareTrust()) {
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
