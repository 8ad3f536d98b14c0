#include "velkchangelogdialog.h"

#include "recordtext.h"
#include "update.h"
#include "velkdownloaddialog.h"
#include "velkform.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>

VelkChangelogDialog::VelkChangelogDialog(VelkUpdaterEngine* engine)
    : QObject(nullptr), engine(engine), details(nullptr), viewChangelog(nullptr), form(nullptr)
{
    form = VelkForm::load(QStringLiteral(":/res/Changelog.ui"));
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);

    viewChangelog = VelkForm::child<QPushButton>(form, "Updater_Changelog_ViewChangelog");
    connect(viewChangelog, &QPushButton::clicked, this, &VelkChangelogDialog::toggleChangelog);
    QPushButton* now = VelkForm::child<QPushButton>(form, "Updater_Changelog_DownloadNow");
    connect(now, &QPushButton::clicked, this, &VelkChangelogDialog::downloadNow);
    QPushButton* later = VelkForm::child<QPushButton>(form, "Updater_Changelog_DownloadLater");
    connect(later, &QPushButton::clicked, form, &QWidget::close);
    details = VelkForm::child<QPlainTextEdit>(form, "Updater_Changelog_Details");

    QString text;
    for (const Update* update : engine->getUpdates()) {
        if (!text.isEmpty()) {
            text += QLatin1String("\n\n");
        }
        text += RecordText::utf8(update->getDescription());
        text += QLatin1Char('\n');
        text += QLatin1String("Zmiany w wersji ") + RecordText::utf8(update->getVersion());
        text += QLatin1Char('\n');
        text += RecordText::utf8(update->getChangelog());
    }
    details->setPlainText(text);
    details->hide();

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->adjustSize();
    form->show();
}

void VelkChangelogDialog::toggleChangelog()
{
    if (!details->isHidden()) {
        details->hide();
        viewChangelog->setText(QCoreApplication::translate("translation", "Show changelog", "nc"));
    } else {
        details->show();
        viewChangelog->setText(QCoreApplication::translate("translation", "Hide changelog", "nc"));
    }
    form->adjustSize();
}

void VelkChangelogDialog::downloadNow()
{
    form->close();
    new VelkDownloadDialog(engine);
}
