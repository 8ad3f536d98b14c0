#include "velkdownloaddialog.h"

#include "velkform.h"
#include "velkinstalldialog.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

QString dataSize(qint64 bytes)
{
    // "MB" with one decimal, as users know it from their file managers.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

} // namespace

VelkDownloadDialog::VelkDownloadDialog(VelkUpdaterEngine* engine)
    : QObject(nullptr), engine(engine), progress(nullptr), status(nullptr), text(nullptr)
{
    form = VelkForm::load(QStringLiteral(":/res/Download.ui"));
    progress = VelkForm::child<QProgressBar>(form, "Updater_Download_Progress");
    text = VelkForm::child<QLabel>(form, "Updater_Download_ProgressText");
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

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();

    // The download starts from the event loop, once the window is on screen.
    QTimer::singleShot(0, engine, &VelkUpdaterEngine::beginDownload);
}

QString VelkDownloadDialog::statusText(qint64 received, qint64 total, double bytesPerSecond)
{
    const QString speed = dataSize(qint64(bytesPerSecond < 0 ? 0 : bytesPerSecond));
    if (total <= 0) {
        return QCoreApplication::translate("translation", "%1, %2/s", "nc")
            .arg(dataSize(received), speed);
    }
    return QCoreApplication::translate("translation", "%1 of %2, %3/s", "nc")
        .arg(dataSize(received), dataSize(total), speed);
}

void VelkDownloadDialog::showStatus(qint64 received, qint64 total, double bytesPerSecond)
{
    if (form.isNull()) {
        return;
    }
    status->setText(statusText(received, total, bytesPerSecond));
    if (resumingShown && received > 0) {
        // Bytes flow again: the label names the package once more.
        resumingShown = false;
        text->setText(package);
    }
}

void VelkDownloadDialog::showPackage(const QString& name)
{
    package = name;
    resumingShown = false;
    if (!form.isNull()) {
        text->setText(name);
    }
}

void VelkDownloadDialog::showResuming()
{
    if (form.isNull()) {
        return;
    }
    resumingShown = true;
    text->setText(
        QCoreApplication::translate("translation", "Connection lost, resuming\u2026", "nc"));
}

void VelkDownloadDialog::error(const QString& str)
{
    // A window closed by the user has ended the run; its download no longer reports.
    if (form.isNull() || !form->isVisible()) {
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
        text->setText(package.isEmpty() ? QCoreApplication::translate("Updater_Download_MainWindow",
                                                                      "Downloading...")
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
