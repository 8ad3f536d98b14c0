#include "velkdownloaddialog.h"

#include "downloadcost.h"
#include "recordtext.h"
#include "update.h"
#include "velkform.h"
#include "velkinstalldialog.h"
#include "velkupdaterengine.h"
#include "windowkeys.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

QString duration(qint64 seconds)
{
    if (seconds < 60) {
        return QCoreApplication::translate("translation", "%1 s", "nc").arg(seconds);
    }
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60) {
        return QCoreApplication::translate("translation", "%1 min", "nc").arg(minutes);
    }
    return QCoreApplication::translate("translation", "%1 h %2 min", "nc")
        .arg(minutes / 60)
        .arg(minutes % 60);
}

} // namespace

VelkDownloadDialog::VelkDownloadDialog(VelkUpdaterEngine* engine)
    : QObject(nullptr), engine(engine), progress(nullptr), status(nullptr), packageText(nullptr)
{
    form = VelkForm::load(QStringLiteral(":/res/Download.ui"));
    progress = VelkForm::child<QProgressBar>(form, "Updater_Download_Progress");
    packageText = VelkForm::child<QLabel>(form, "Updater_Download_ProgressText");
    QPushButton* cancel = VelkForm::child<QPushButton>(form, "Updater_Download_Cancel");
    status = VelkForm::child<QLabel>(form, "Updater_Download_Status");

    connect(form, &QObject::destroyed, this, &QObject::deleteLater);
    connect(engine, &VelkUpdaterEngine::downloadProgress, progress, &QProgressBar::setValue);
    connect(engine, &VelkUpdaterEngine::error, this, &VelkDownloadDialog::error);
    connect(engine, &VelkUpdaterEngine::downloadFile, this, &VelkDownloadDialog::showPackage);
    connect(engine, &VelkUpdaterEngine::downloadFinished, this, &VelkDownloadDialog::finished);
    // Aborting first: once the window is closed nothing may report an error any more.
    connect(cancel, &QPushButton::clicked, engine, &VelkUpdaterEngine::abortDownload);
    connect(cancel, &QPushButton::clicked, form.data(), &QWidget::close);
    connect(engine, &VelkUpdaterEngine::downloadStatus, this, &VelkDownloadDialog::showStatus);
    connect(engine, &VelkUpdaterEngine::downloadResuming, this, &VelkDownloadDialog::showResuming);
    connect(engine, &VelkUpdaterEngine::packageDifferential, this,
            [this](const QString&, qint64 fetched, qint64 whole) { showFetched(fetched, whole); });

    // Esc cancels, as in every other window. Enter does nothing: the window gives Cancel the
    // focus by itself, and an Enter meant for another window must not end the download.
    WindowKeys::install(form, nullptr, [cancel] { cancel->click(); });

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();

    // The download starts from the event loop, once the window is on screen.
    QTimer::singleShot(0, engine, &VelkUpdaterEngine::beginDownload);
}

QString VelkDownloadDialog::statusText(qint64 received, qint64 total, double bytesPerSecond)
{
    // No speed is known before the first bytes have come in; "0 bytes/s" would read as a
    // stalled download.
    if (bytesPerSecond <= 0) {
        if (total <= 0) {
            return DownloadCost::sizeText(received);
        }
        return QCoreApplication::translate("translation", "%1 of %2", "nc")
            .arg(DownloadCost::sizeText(received), DownloadCost::sizeText(total));
    }
    const QString speed = DownloadCost::sizeText(qint64(bytesPerSecond));
    if (total <= 0) {
        return QCoreApplication::translate("translation", "%1, %2/s", "nc")
            .arg(DownloadCost::sizeText(received), speed);
    }
    const qint64 left = qMax<qint64>(total - received, 0);
    const qint64 seconds = qint64(double(left) / bytesPerSecond + 0.999);
    return QCoreApplication::translate("translation", "%1 of %2, %3/s, %4 left", "nc")
        .arg(DownloadCost::sizeText(received), DownloadCost::sizeText(total), speed,
             duration(seconds));
}

QString VelkDownloadDialog::pausedText(qint64 received, qint64 total)
{
    if (total <= 0) {
        return QCoreApplication::translate("translation", "%1, paused", "nc")
            .arg(DownloadCost::sizeText(received));
    }
    return QCoreApplication::translate("translation", "%1 of %2, paused", "nc")
        .arg(DownloadCost::sizeText(received), DownloadCost::sizeText(total));
}

QString VelkDownloadDialog::packageLine(const QString& name, int number, int count)
{
    if (count < 2) {
        return name;
    }
    return QCoreApplication::translate("translation", "%1 (package %2 of %3)", "nc")
        .arg(name)
        .arg(number)
        .arg(count);
}

void VelkDownloadDialog::showPackage(const QString& name)
{
    if (form.isNull()) {
        return;
    }
    // The engine names the package it fetches; its place in the offer is found from where the
    // previous one stood, so that a package fetched again keeps its number.
    const QVector<Update*> updates = engine->getUpdates();
    int found = -1;
    for (int k = 0; k < updates.size() && found < 0; ++k) {
        const int i = (packageIndex + k) % int(updates.size());
        if (RecordText::utf8(updates.at(i)->getName()) == name) {
            found = i;
        }
    }
    if (found >= 0) {
        packageIndex = found;
    }
    package = packageLine(name, packageIndex + 1, int(updates.size()));
    resumingShown = false;
    packageText->setText(package);
}

void VelkDownloadDialog::showResuming()
{
    if (form.isNull()) {
        return;
    }
    resumingShown = true;
    packageText->setText(
        QCoreApplication::translate("translation", "Connection lost, resuming\u2026", "nc"));
    // The last speed and time left no longer hold; nothing flows until the resumption does.
    status->setText(pausedText(lastReceived, lastTotal));
}

void VelkDownloadDialog::showStatus(qint64 received, qint64 total, double bytesPerSecond)
{
    if (form.isNull()) {
        return;
    }
    lastReceived = received;
    lastTotal = total;
    status->setText(statusText(received, total, bytesPerSecond));
    if (resumingShown && received > 0) {
        // Bytes flow again: the label names the package once more.
        resumingShown = false;
        packageText->setText(package);
    }
}

void VelkDownloadDialog::showFetched(qint64 fetched, qint64 whole)
{
    if (form.isNull() || whole <= 0) {
        return;
    }
    status->setText(DownloadCost::savedText(fetched, whole));
}

void VelkDownloadDialog::error(const QString& str)
{
    // A window closed by the user has ended the run; its download no longer reports.
    if (form.isNull() || !form->isVisible()) {
        return;
    }
    if (!engine->canRetryDownload()) {
        // Trying again cannot help a package that was refused (its set-up or its signature).
        form->close();
        QMessageBox::critical(nullptr, QCoreApplication::translate("VelkDownloadDialog", "Update"),
                              str, QMessageBox::Ok);
        return;
    }
    // The window stays while the message is up, so that trying again goes on in it.
    QMessageBox box(QMessageBox::Critical,
                    QCoreApplication::translate("VelkDownloadDialog", "Update"), str,
                    QMessageBox::Close);
    QPushButton* again = box.addButton(
        QCoreApplication::translate("translation", "Try again", "nc"), QMessageBox::AcceptRole);
    box.setDefaultButton(again);
    box.exec();
    if (form.isNull()) {
        return;
    }
    if (box.clickedButton() == again) {
        resumingShown = false;
        packageText->setText(
            package.isEmpty()
                ? QCoreApplication::translate("Updater_Download_MainWindow", "Downloading...")
                : package);
        engine->retryDownload();
        return;
    }
    form->close();
}

void VelkDownloadDialog::finished()
{
    if (form.isNull() || !form->isVisible()) {
        return;
    }
    form->close();
    new VelkInstallDialog(engine);
}
