#include "velkinstalldialog.h"

#include "velkform.h"
#include "velksummarydialog.h"
#include "velkupdaterengine.h"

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
    // The run does not return to the event loop between packages; paint each change at once
    // so the window keeps showing where the run stands.
    auto paintNow = [this] {
        if (form != nullptr) {
            form->repaint();
        }
    };
    connect(engine, &VelkUpdaterEngine::installProgress, this, paintNow);
    connect(engine, &VelkUpdaterEngine::installFile, this, paintNow);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();

    engine->installUpdates();
}

void VelkInstallDialog::finished()
{
    // The run reports its end once; the summary takes over in the same step so that the
    // program never finds itself without a window.
    disconnect(engine, &VelkUpdaterEngine::installFinished, this, &VelkInstallDialog::finished);
    form->close();
    new VelkSummaryDialog(engine);
}
