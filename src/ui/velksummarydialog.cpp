#include "velksummarydialog.h"

#include "velkform.h"
#include "velkupdaterengine.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// The window keeps the width the user gave it and takes the height its content needs, so that
// it grows and shrinks with the report box.
void fitHeight(QWidget* window)
{
    window->layout()->activate();
    int height = window->heightForWidth(window->width());
    if (height < 0) {
        height = window->sizeHint().height();
    }
    window->resize(window->width(), height);
}

} // namespace

VelkSummaryDialog::VelkSummaryDialog(VelkUpdaterEngine* engine)
    : QObject(nullptr), engine(engine), details(nullptr), viewDetails(nullptr)
{
    QWidget* form = VelkForm::load(QStringLiteral(":/res/Summary.ui"));

    details = VelkForm::child<QPlainTextEdit>(form, "Updater_Summary_Details");
    details->setPlainText(engine->getLog());

    if (!engine->isInstallSucceeded()) {
        VelkForm::child<QLabel>(form, "Updater_Summary_Status")
            ->setText(QCoreApplication::translate("translation", "Installation failed", "nc"));
        VelkForm::child<QLabel>(form, "Updater_Summary_Instruction")
            ->setText(QCoreApplication::translate(
                "translation", "Please reinstall application with package from official web page",
                "nc"));
    }

    QAbstractButton* restart = VelkForm::child<QAbstractButton>(form, "Updater_Summary_Restart");
    connect(restart, &QAbstractButton::clicked, this, &VelkSummaryDialog::restartVelk);

    // The report stays out of the way until asked for, like the changelog of the first window.
    viewDetails = VelkForm::child<QPushButton>(form, "Updater_Summary_ViewDetails");
    connect(viewDetails, &QPushButton::clicked, this, &VelkSummaryDialog::toggleDetails);
    details->hide();

    connect(form, &QObject::destroyed, this, &QObject::deleteLater);

    form->setAttribute(Qt::WA_DeleteOnClose);
    fitHeight(form);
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
    fitHeight(details->window());
}
