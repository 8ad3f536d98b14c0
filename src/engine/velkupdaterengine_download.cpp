#include "velkupdaterengine.h"

#include "recordtext.h"
#include "update.h"

VelkUpdaterEngine::DownloadState VelkUpdaterEngine::getState() const
{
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
    if (downloader.state() != PackageDownloader::State::Idle || downloader.hasFailed()) {
        return;
    }
    QVector<PackageDownloader::Package> packages;
    for (const Update* update : qAsConst(updates)) {
        packages.append(
            {RecordText::latin1(update->getName()), RecordText::latin1(update->getLink())});
    }
    downloader.start(packages, workDir, ProxyEnvironment::fromProcess());
}

void VelkUpdaterEngine::abortDownload()
{
    downloader.abort();
}

void VelkUpdaterEngine::retryDownload()
{
    downloader.retry();
}
