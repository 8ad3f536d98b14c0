#include "velkinstalldialog.h"

#include "recordtext.h"
#include "update.h"
#include "velkform.h"
#include "velksummarydialog.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>

VelkInstallDialog::VelkInstallDialog(VelkUpdaterEngine* engine)
    : QObject(nullptr), engine(engine), form(nullptr), progress(nullptr)
{
    form = VelkForm::load(QStringLiteral(":/res/Install.ui"));
    progress = VelkForm::child<QProgressBar>(form, "Updater_Install_Progress");
    QLabel* text = VelkForm::child<QLabel>(form, "Updater_Install_ProgressText");

    connect(form, &QObject::destroyed, this, &QObject::deleteLater);
    connect(engine, &VelkUpdaterEngine::installProgress, progress, &QProgressBar::setValue);
    connect(engine, &VelkUpdaterEngine::installFile, text, [engine, text](const QString& reported) {
        text->setText(stageText(engine, reported));
    });
    connect(engine, &VelkUpdaterEngine::installFinished, this, &VelkInstallDialog::finished);

    form->setAttribute(Qt::WA_DeleteOnClose);
    // The event loop turns during the installation: the window repaints and can be moved, but
    // it stays open until the run has ended, so the summary always has a window to follow.
    form->installEventFilter(this);
    form->show();

    engine->installUpdates();
}

QString VelkInstallDialog::stageText(const VelkUpdaterEngine* engine, const QString& reported)
{
    // The engine names the package, or says that the run is rolled back.
    if (reported ==
        QCoreApplication::translate("translation", "Rollback update",
                                    "restoring application to state before installing update")) {
        return QCoreApplication::translate("translation", "Undoing the update\u2026", "nc");
    }
    QString shown = reported;
    for (const Update* update : engine->getUpdates()) {
        const QString description = RecordText::utf8(update->getDescription());
        if (RecordText::utf8(update->getName()) == reported && !description.isEmpty()) {
            shown = description;
            break;
        }
    }
    return QCoreApplication::translate("translation", "Installing %1\u2026", "nc").arg(shown);
}

bool VelkInstallDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == form && event->type() == QEvent::Close && running) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void VelkInstallDialog::finished()
{
    // The run reports its end once; the summary takes over in the same step so that the
    // program never finds itself without a window.
    disconnect(engine, &VelkUpdaterEngine::installFinished, this, &VelkInstallDialog::finished);
    running = false;
    form->close();
    new VelkSummaryDialog(engine);
}
