#include "velkinstalldialog.h"

#include "velkform.h"
#include "velksummarydialog.h"
#include "velkupdaterengine.h"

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
    connect(engine, &VelkUpdaterEngine::installFile, text, &QLabel::setText);
    connect(engine, &VelkUpdaterEngine::installFinished, this, &VelkInstallDialog::finished);

    form->setAttribute(Qt::WA_DeleteOnClose);
    // The event loop turns during the installation: the window repaints and can be moved, but
    // it stays open until the run has ended, so the summary always has a window to follow.
    form->installEventFilter(this);
    form->show();

    engine->installUpdates();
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
