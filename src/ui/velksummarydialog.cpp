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
#include <QStyle>

VelkSummaryDialog::VelkSummaryDialog(VelkUpdaterEngine* engine)
    : QObject(nullptr), engine(engine), details(nullptr), viewDetails(nullptr)
{
    QWidget* form = VelkForm::load(QStringLiteral(":/res/Summary.ui"));

    details = VelkForm::child<QPlainTextEdit>(form, "Updater_Summary_Details");
    // The details are what support asks for: they say too that nothing was verified.
    const QString unverified = engine->unverifiedWarning();
    details->setPlainText(unverified.isEmpty()
                              ? engine->getLog()
                              : unverified + QLatin1String("\n\n") + engine->getLog());

    if (!engine->isInstallSucceeded()) {
        VelkForm::child<QLabel>(form, "Updater_Summary_Status")
            ->setText(QCoreApplication::translate("translation", "Installation failed", "nc"));
        // The failure is told whole: the package, the cause, and what became of the changes.
        // Only a rollback that failed leaves the client in an unknown state; after one that
        // worked, reinstalling would be needless work.
        QString instruction = engine->getFailure();
        if (instruction.isEmpty()) {
            instruction = engine->isRollbackFailed()
                              ? QCoreApplication::translate("translation",
                                                            "Please reinstall application with "
                                                            "package from official web page",
                                                            "nc")
                              : QCoreApplication::translate(
                                    "translation",
                                    "The update was undone and the client is unchanged.", "nc");
        }
        auto* text = VelkForm::child<QLabel>(form, "Updater_Summary_Instruction");
        text->setText(instruction);
        // Paths and causes are worth copying into a report.
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The download arrow would say that all went well.
        const int side = 64;
        VelkForm::child<QLabel>(form, "label")
            ->setPixmap(form->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(side));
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
