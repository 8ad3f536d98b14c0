/*
 * Drives a windowless update from the estimate to the installation, turning engine signals into
 * lines on the sink and ending with an exit status. start asks for the download estimate. Once it
 * is complete, onEstimated prints one line per offered update and connects the download and
 * install signals before queueing beginDownload. onDownloadFinished queues installUpdates, and
 * onError or onInstallFinished call finish, which stores the status, cuts every engine connection
 * and emits finished. The done and installing flags stop late or repeated signals from starting a
 * second installation or a second finish.
 */
#include "headlessrun.h"

#include "downloadcost.h"
#include "exitstatus.h"
#include "recordtext.h"
#include "update.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QTimer>

HeadlessRun::HeadlessRun(VelkUpdaterEngine* engine, ConsolePrompt::LineSink sink, QObject* parent)
    : QObject(parent), engine(engine), sink(std::move(sink))
{
}

void HeadlessRun::start()
{
    // The estimate's index, directory and manifest are what the download fetches first anyway,
    // and it takes them over: the figure costs the run nothing but the order.
    connect(engine, &VelkUpdaterEngine::downloadEstimated, this, &HeadlessRun::onEstimated);
    engine->estimateDownload();
    // Called directly too, in case the estimate is complete by the time estimateDownload returns;
    // the offerListed guard turns any later call into a no-op.
    onEstimated();
}

void HeadlessRun::onEstimated()
{
    // Each estimate signal returns here until the engine reports the estimate complete; only the
    // first complete one lists the offers.
    if (offerListed || !engine->isEstimateComplete()) {
        return;
    }
    offerListed = true;
    // Disconnected so later estimate signals no longer reach this slot.
    disconnect(engine, &VelkUpdaterEngine::downloadEstimated, this, &HeadlessRun::onEstimated);
    const InstalledVersions& installed = engine->getInstalledVersions();
    const QVector<DownloadCost> costs = engine->getDownloadCosts();
    const QVector<Update*> updates = engine->getUpdates();
    // Costs are indexed like updates; value(i) yields a default-constructed DownloadCost when
    // costs is shorter, and an empty size text is left out of the line.
    for (int i = 0; i < updates.size(); ++i) {
        const Update* update = updates.at(i);
        const QString project = RecordText::utf8(update->getProject());
        const QString name = RecordText::utf8(update->getName());
        const QString type = RecordText::utf8(update->getType());
        QString line = QCoreApplication::translate("translation", "Offered: %1 %2", "nc")
                           .arg(name, RecordText::utf8(update->getVersion()));
        // The line reads like "Offered: core 2.1 (installed 2.0)", with the size appended when
        // known.
        if (installed.contains(project, name, type)) {
            line += QCoreApplication::translate("translation", " (installed %1)", "nc")
                        .arg(installed.version(project, name, type));
        }
        const QString size = DownloadCost::packageText(costs.value(i));
        if (!size.isEmpty()) {
            line += QLatin1String(", ") + size;
        }
        sink(ConsolePrompt::oneLine(line));
    }
    // Download and install signals are connected only after the offers are listed, so their lines
    // follow the offer lines.
    connect(engine, &VelkUpdaterEngine::downloadFile, this, &HeadlessRun::onDownloadFile);
    connect(engine, &VelkUpdaterEngine::downloadProgress, this, &HeadlessRun::onDownloadProgress);
    connect(engine, &VelkUpdaterEngine::downloadFinished, this, &HeadlessRun::onDownloadFinished);
    connect(engine, &VelkUpdaterEngine::downloadResuming, this, &HeadlessRun::onDownloadResuming);
    connect(engine, &VelkUpdaterEngine::error, this, &HeadlessRun::onError);
    connect(engine, &VelkUpdaterEngine::packagesUnverified, this,
            &HeadlessRun::onPackagesUnverified);
    connect(engine, &VelkUpdaterEngine::packageVerified, this, &HeadlessRun::onPackageVerified);
    connect(engine, &VelkUpdaterEngine::packageDifferential, this,
            &HeadlessRun::onPackageDifferential);
    connect(engine, &VelkUpdaterEngine::packageWhole, this, &HeadlessRun::onPackageWhole);
    connect(engine, &VelkUpdaterEngine::installFile, this, &HeadlessRun::onInstallFile);
    connect(engine, &VelkUpdaterEngine::installProgress, this, &HeadlessRun::onInstallProgress);
    connect(engine, &VelkUpdaterEngine::installFinished, this, &HeadlessRun::onInstallFinished);
    // A zero timer starts the download after this slot, and the estimate signal that called it,
    // have returned.
    QTimer::singleShot(0, engine, &VelkUpdaterEngine::beginDownload);
}

void HeadlessRun::onDownloadFile(const QString& name)
{
    sink(ConsolePrompt::oneLine(
        QCoreApplication::translate("translation", "Downloading %1", "nc").arg(name)));
}

void HeadlessRun::onDownloadProgress(int percent)
{
    // One line per ten percent is enough for a log; values above 100 (a server that sent
    // more than it announced) still count as the last step.
    const int step = qBound(0, percent, 100) / 10;
    // Each ten-percent step prints once: after 12% has printed, 19% (step 1 again) is skipped and
    // 31% prints.
    if (step > lastDownloadStep) {
        lastDownloadStep = step;
        // The printed figure is the raw percent, so a value above 100 shows unchanged.
        sink(QCoreApplication::translate("translation", "Download: %1%", "nc").arg(percent));
    }
}

void HeadlessRun::onDownloadResuming(const QString& name, int attempt, int tries,
                                     const QString& reason)
{
    sink(ConsolePrompt::oneLine(
        QCoreApplication::translate("translation",
                                    "Connection lost (%1), resuming %2: try %3 of %4", "nc")
            .arg(reason, name)
            .arg(attempt)
            .arg(tries)));
}

void HeadlessRun::onDownloadFinished()
{
    // Once installing, a repeated finished signal must not queue installUpdates a second time.
    if (done || installing) {
        return;
    }
    installing = true;
    sink(QCoreApplication::translate("translation", "Download complete", "nc"));
    // Installing from inside the download's own completion notice would run the whole
    // installation under the network reply's signal; start it from the event loop instead.
    QTimer::singleShot(0, engine, &VelkUpdaterEngine::installUpdates);
}

void HeadlessRun::onError(const QString& text)
{
    // Errors after the installation has begun are left to onInstallFinished, which picks the
    // status from the installation's result. After finish, nothing more is reported.
    if (done || installing) {
        return;
    }
    // The status below checks verification failure first, then an unusable root, and otherwise
    // counts the error as a failed download.
    engine->getEnvironment().message(UserPrompt::Kind::Critical,
                                     QCoreApplication::translate("VelkDownloadDialog", "Update"),
                                     text);
    // Without a client installation to put an "app" package in, the command line is what has
    // to change, not the network.
    finish(engine->isVerificationFailed() ? ExitStatus::VerificationFailed
           : engine->isRootUnusable()     ? ExitStatus::BadCommandLine
                                          : ExitStatus::DownloadFailed);
}

void HeadlessRun::onPackagesUnverified(const QString& warning)
{
    // Only a warning: the run goes on and no status is set.
    engine->getEnvironment().message(UserPrompt::Kind::Warning,
                                     QCoreApplication::translate("VelkDownloadDialog", "Update"),
                                     warning);
}

void HeadlessRun::onPackageVerified(const QString& name)
{
    sink(ConsolePrompt::oneLine(
        QCoreApplication::translate("translation", "Verified %1: signed by the publisher", "nc")
            .arg(name)));
}

void HeadlessRun::onPackageDifferential(const QString& name, qint64 fetched, qint64 whole)
{
    // The line is the package name followed by DownloadCost's text for the fetched bytes against
    // the whole size.
    sink(ConsolePrompt::oneLine(
        QStringLiteral("%1: %2").arg(name, DownloadCost::savedText(fetched, whole))));
}

void HeadlessRun::onPackageWhole(const QString& name, const QString& reason)
{
    sink(ConsolePrompt::oneLine(
        QCoreApplication::translate("translation", "%1 is downloaded whole: %2", "nc")
            .arg(name, reason)));
}

void HeadlessRun::onInstallFile(const QString& name)
{
    sink(ConsolePrompt::oneLine(
        QCoreApplication::translate("translation", "Installing %1", "nc").arg(name)));
}

void HeadlessRun::onInstallProgress(int percent)
{
    // Unlike the download's progress, every install percentage is printed.
    sink(QCoreApplication::translate("translation", "Install: %1%", "nc").arg(percent));
}

void HeadlessRun::onInstallFinished()
{
    // Signals that arrive after finish, for instance after onError, are ignored.
    if (done) {
        return;
    }
    // Checked in this order: success, then a failed rollback, missing authorisation, a stop by
    // signal, and otherwise a plain rolled-back failure. Only success and a failed rollback print
    // the engine's log.
    if (engine->isInstallSucceeded()) {
        sink(QCoreApplication::translate("translation", "Installation complete", "nc"));
        // The log is split on newlines with empty lines dropped, and each line is flattened by
        // oneLine.
        const QStringList report = engine->getLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& line : report) {
            sink(ConsolePrompt::oneLine(line));
        }
        finish(ExitStatus::Ok);
    } else if (engine->isRollbackFailed()) {
        sink(QCoreApplication::translate("translation",
                                         "Installation failed; the rollback failed too", "nc"));
        for (const QString& line : engine->getLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            sink(ConsolePrompt::oneLine(line));
        }
        finish(ExitStatus::RollbackFailed);
    } else if (engine->isNotAuthorized()) {
        // The installation run has told why already, through the prompt.
        finish(ExitStatus::NotAuthorized);
    } else if (engine->isStoppedBySignal()) {
        sink(QCoreApplication::translate("translation",
                                         "Installation stopped by a signal and rolled back", "nc"));
        finish(ExitStatus::InstallRolledBack);
    } else {
        sink(QCoreApplication::translate("translation", "Installation failed and was rolled back",
                                         "nc"));
        finish(ExitStatus::InstallRolledBack);
    }
}

void HeadlessRun::finish(int status)
{
    // done is set before the emit, so slots reached during it find the run already finished.
    done = true;
    exitStatus = status;
    // Cuts every connection from the engine to this object, the estimate, download and install
    // ones included.
    disconnect(engine, nullptr, this, nullptr);
    // Receivers get the same status that exitStatus holds.
    emit finished(status);
}
