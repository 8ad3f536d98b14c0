#include "velksummarydialog.h"

#include "velkform.h"
#include "velkupdaterengine.h"
#include "windowfit.h"
#include "windowkeys.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

VelkSummaryDialog::VelkSummaryDialog(VelkUpdaterEngine* engine)
    : QObject(nullptr), engine(engine), details(nullptr), viewDetails(nullptr)
{
    QWidget* form = VelkForm::load(QStringLiteral(":/res/Summary.ui"));

    details = VelkForm::child<QPlainTextEdit>(form, "Updater_Summary_Details");
    details->setPlainText(engine->getLog());

    if (!engine->isInstallSucceeded()) {
        VelkForm::child<QLabel>(form, "Updater_Summary_Status")
            ->setText(QCoreApplication::translate("translation", "Installation failed", "nc"));
        // Only a rollback that failed leaves the client in an unknown state; after one that
        // worked, reinstalling would be needless work.
        const QString instruction =
            engine->isRollbackFailed()
                ? QCoreApplication::translate(
                      "translation",
                      "Please reinstall application with package from official web page", "nc")
                : QCoreApplication::translate(
                      "translation", "The update was undone and the client is unchanged.", "nc");
        VelkForm::child<QLabel>(form, "Updater_Summary_Instruction")->setText(instruction);
    }

    QAbstractButton* restart = VelkForm::child<QAbstractButton>(form, "Updater_Summary_Restart");
    connect(restart, &QAbstractButton::clicked, this, &VelkSummaryDialog::restartVelk);

    // The report stays out of the way until asked for, like the changelog of the first window.
    viewDetails = VelkForm::child<QPushButton>(form, "Updater_Summary_ViewDetails");
    connect(viewDetails, &QPushButton::clicked, this, &VelkSummaryDialog::toggleDetails);
    details->hide();

    connect(form, &QObject::destroyed, this, &QObject::deleteLater);

    // Enter and Esc both end the run, like "Close".
    WindowKeys::install(form, restart, [restart] { restart->click(); });

    form->setAttribute(Qt::WA_DeleteOnClose);
    WindowFit::fitHeight(form);
    form->show();
}

void VelkSummaryDialog::restartVelk()
{
    // Only ends the updater: the window's own text asks the user to restart the client.
    QCoreApplication::quit();
}

void VelkSummaryDialog::toggleDetails()
{
    if (!details->isHidden()) {
        details->hide();
        viewDetails->setText(QCoreApplication::translate("translation", "View details", "nc"));
    } else {
        details->show();
        viewDetails->setText(QCoreApplication::translate("translation", "Hide details", "nc"));
    }
    WindowFit::fitHeight(details->window());
}
