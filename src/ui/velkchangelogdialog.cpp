#include "velkchangelogdialog.h"

#include "downloadcost.h"
#include "meteredconnection.h"
#include "recordtext.h"
#include "update.h"
#include "velkdownloaddialog.h"
#include "velkform.h"
#include "velkupdaterengine.h"
#include "windowfit.h"
#include "windowkeys.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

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

    QLabel* question = VelkForm::child<QLabel>(form, "label_3");
    question->setText(question->text() + QLatin1String("\n\n") + offerText(engine));

    // How much the download takes, worked out while the offer is read; the window never
    // waits for it.
    size = new QLabel(
        DownloadCost::offerText(engine->getDownloadCosts(), engine->isEstimateComplete()));
    size->setObjectName(QStringLiteral("Updater_Changelog_Size"));
    size->setWordWrap(true);
    insertBelow(question, size);
    // Bound to the label: the estimate may go on after the window is gone (Download now
    // closes it while this object's own deletion still waits for the event loop).
    connect(engine, &VelkUpdaterEngine::downloadEstimated, size, [this] { showSize(); });

    const QString critical = criticalNote(engine->getUpdates());
    if (!critical.isEmpty()) {
        // Above the offer: the first thing read.
        auto* urgent = new QLabel(critical);
        urgent->setObjectName(QStringLiteral("Updater_Changelog_Critical"));
        urgent->setWordWrap(true);
        urgent->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold;"));
        for (QBoxLayout* layout : form->findChildren<QBoxLayout*>()) {
            const int at = layout->indexOf(question);
            if (at >= 0) {
                layout->insertWidget(at, urgent);
                break;
            }
        }
    }

    bool blocked = false;
    const QStringList notes = offerNotes(engine, &blocked);
    if (!notes.isEmpty()) {
        // Below the offer, before the buttons: read before anything is downloaded.
        auto* warning = new QLabel(notes.join(QLatin1String("\n\n")));
        warning->setObjectName(QStringLiteral("Updater_Changelog_Warning"));
        warning->setWordWrap(true);
        warning->setStyleSheet(QStringLiteral("color: #9a4a00;"));
        insertBelow(size, warning);
    }
    now->setEnabled(!blocked);
    if (engine->canPutOffOffer()) {
        addPutOffButtons();
    }
    // An offer that cannot be installed from here is not downloaded: no size to work out.
    if (blocked) {
        size->hide();
    }
    if (engine->isConnectionMetered()) {
        // Its own line, right below the size of the download it concerns.
        auto* metered = new QLabel(MeteredConnection::offerNote());
        metered->setObjectName(QStringLiteral("Updater_Changelog_Metered"));
        metered->setWordWrap(true);
        insertBelow(size, metered);
    }

    details->setPlainText(changelogText(engine->getUpdates()));
    details->hide();
    // On a small screen (a scale of 2 leaves 400 pixels of an 800-pixel screen) the changelog
    // gives way first: three lines of it and its scroll bar still serve.
    details->setMinimumHeight(details->fontMetrics().lineSpacing() * 3 + 2 * details->frameWidth() +
                              2 * int(details->document()->documentMargin()));

    // Enter downloads, Esc is "Download later".
    QWidget* window = form;
    WindowKeys::install(form, now, [window] { window->close(); });

    form->setAttribute(Qt::WA_DeleteOnClose);
    WindowFit::fitHeight(form);
    form->show();

    // From the event loop, once the window is up; a window closed before that costs nothing.
    if (!blocked) {
        QWidget* window = form;
        QTimer::singleShot(0, form, [engine, window] {
            if (window->isVisible()) {
                engine->estimateDownload();
            }
        });
    }
}

void VelkChangelogDialog::showSize()
{
    const QString text =
        DownloadCost::offerText(engine->getDownloadCosts(), engine->isEstimateComplete());
    if (text != size->text()) {
        size->setText(text);
        WindowFit::fitHeight(form);
    }
}

QString VelkChangelogDialog::changelogText(const QVector<Update*>& updates)
{
    QString text;
    for (const Update* update : updates) {
        if (!text.isEmpty()) {
            text += QLatin1String("\n\n");
        }
        text += RecordText::utf8(update->getDescription());
        text += QLatin1Char('\n');
        text += QCoreApplication::translate("translation", "Changes in version %1", "nc")
                    .arg(RecordText::utf8(update->getVersion()));
        text += QLatin1Char('\n');
        text += RecordText::utf8(update->getChangelog());
    }
    return text;
}

QString VelkChangelogDialog::offerText(const VelkUpdaterEngine* engine)
{
    const InstalledVersions& installed = engine->getInstalledVersions();
    QStringList lines;
    for (const Update* update : engine->getUpdates()) {
        const QString project = RecordText::utf8(update->getProject());
        const QString name = RecordText::utf8(update->getName());
        const QString type = RecordText::utf8(update->getType());
        const QString version = RecordText::utf8(update->getVersion());
        // The description is what the user knows the component by; the name is the publisher's.
        const QString description = RecordText::utf8(update->getDescription()).simplified();
        QString shown = description.isEmpty() ? name : description;
        // A description that names its version already ("Velk instant messenger 2.4") keeps it.
        if (!shown.split(QLatin1Char(' ')).contains(version)) {
            shown += QLatin1Char(' ') + version;
        }
        if (installed.contains(project, name, type)) {
            lines << QCoreApplication::translate("translation", "%1, installed %2", "nc")
                         .arg(shown, installed.version(project, name, type));
        } else {
            lines << QCoreApplication::translate("translation", "%1, not installed yet", "nc")
                         .arg(shown);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QStringList VelkChangelogDialog::offerNotes(const VelkUpdaterEngine* engine, bool* blocked)
{
    QStringList notes;
    const QString unverified = engine->unverifiedWarning();
    if (!unverified.isEmpty()) {
        notes << unverified;
    }
    notes << engine->installNotes(blocked);
    return notes;
}

QString VelkChangelogDialog::criticalNote(const QVector<Update*>& updates)
{
    QStringList critical;
    for (const Update* update : updates) {
        if (update->isCritical()) {
            critical << RecordText::utf8(update->getName()) + QLatin1Char(' ') +
                            RecordText::utf8(update->getVersion());
        }
    }
    if (critical.isEmpty()) {
        return QString();
    }
    return QCoreApplication::translate("translation",
                                       "Important: %1 fixes a serious problem. Please install "
                                       "it now.",
                                       "nc")
        .arg(critical.join(QLatin1String(", ")));
}

void VelkChangelogDialog::insertBelow(QWidget* anchor, QWidget* widget)
{
    for (QBoxLayout* layout : form->findChildren<QBoxLayout*>()) {
        const int at = layout->indexOf(anchor);
        if (at >= 0) {
            layout->insertWidget(at + 1, widget);
            return;
        }
    }
}

void VelkChangelogDialog::toggleChangelog()
{
    const bool show = details->isHidden();
    // Room beyond what the texts need (a maximised window) goes to the changelog while it
    // shows, not to the spacer above it.
    if (auto* top = qobject_cast<QBoxLayout*>(form->layout())) {
        if (QWidget* frame = form->findChild<QFrame*>(QStringLiteral("frame"))) {
            top->setStretchFactor(frame, show ? 1 : 0);
        }
    }
    if (!show) {
        details->hide();
        viewChangelog->setText(QCoreApplication::translate("translation", "Show changelog", "nc"));
    } else {
        details->show();
        viewChangelog->setText(QCoreApplication::translate("translation", "Hide changelog", "nc"));
    }
    WindowFit::fitHeight(form);
}

void VelkChangelogDialog::addPutOffButtons()
{
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* skip = new QPushButton(
        QCoreApplication::translate("translation", "Skip this version", "nc"));
    skip->setObjectName(QStringLiteral("Updater_Changelog_SkipVersion"));
    skip->setToolTip(QCoreApplication::translate(
        "translation",
        "This version is not offered again; a newer one is. velk-updater --clear-skips "
        "undoes it.",
        "nc"));
    auto* later =
        new QPushButton(QCoreApplication::translate("translation", "Remind me later", "nc"));
    later->setObjectName(QStringLiteral("Updater_Changelog_RemindLater"));
    later->setToolTip(QCoreApplication::translate(
        "translation", "Automatic update checks do not offer it again for a day.", "nc"));
    row->addWidget(skip);
    row->addWidget(later);
    connect(skip, &QPushButton::clicked, this, &VelkChangelogDialog::skipVersion);
    connect(later, &QPushButton::clicked, this, &VelkChangelogDialog::remindLater);
    // Right under the row of the form's own buttons, above the changelog.
    QWidget* frame = form->findChild<QFrame*>(QStringLiteral("frame"));
    if (auto* inside = qobject_cast<QBoxLayout*>(frame != nullptr ? frame->layout() : nullptr)) {
        inside->insertLayout(1, row);
    }
}

void VelkChangelogDialog::skipVersion()
{
    QString error;
    const bool kept = engine->skipOffer(&error);
    closeAfterChoice(kept, error);
}

void VelkChangelogDialog::remindLater()
{
    QString error;
    const bool kept = engine->postponeOffer(&error);
    closeAfterChoice(kept, error);
}

void VelkChangelogDialog::closeAfterChoice(bool kept, const QString& error)
{
    if (!kept) {
        engine->getEnvironment().message(
            UserPrompt::Kind::Warning,
            QCoreApplication::translate("translation", "Update", "program update"),
            QCoreApplication::translate("translation", "Your choice could not be kept: %1", "nc")
                .arg(error));
    }
    form->close();
}

void VelkChangelogDialog::downloadNow()
{
    form->close();
    new VelkDownloadDialog(engine);
}
