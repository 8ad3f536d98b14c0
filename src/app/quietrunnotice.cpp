/*
 * Turns the outcome of the engine's installation, or an engine error, into one desktop
 * notification. The constructor connects the engine's installFinished and error signals to the two
 * slots. onInstallFinished chooses the success or failure summary through isInstallSucceeded, and
 * the static builders make the body. failedText keeps only the first lines of a failure and adds
 * where the details are.
 */
#include "quietrunnotice.h"

#include "recordtext.h"
#include "runhistory.h"
#include "update.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QStringList>

namespace {

// A failure's text can hold a whole list of files; the notification says what failed, the
// details stay where they are kept.
const int failureLines = 3;

QString updatedSummary()
{
    return QCoreApplication::translate("translation", "Velk was updated", "nc");
}

QString failedSummary()
{
    return QCoreApplication::translate("translation", "The update of Velk failed", "nc");
}

} // namespace

QuietRunNotice::QuietRunNotice(VelkUpdaterEngine* engine, QObject* parent)
    : QObject(parent), engine(engine)
{
    connect(engine, &VelkUpdaterEngine::installFinished, this,
            &QuietRunNotice::onInstallFinished);
    connect(engine, &VelkUpdaterEngine::error, this, &QuietRunNotice::onError);
}

QString QuietRunNotice::installedText(const VelkUpdaterEngine* engine)
{
    QStringList installed;
    // Each update becomes "name version", and the entries are joined with ", ", for example "velk
    // 2.1, plugins 1.3".
    for (const Update* update : engine->getUpdates()) {
        installed << RecordText::utf8(update->getName()) + QLatin1Char(' ') +
                         RecordText::utf8(update->getVersion());
    }
    return QCoreApplication::translate(
               "translation", "Installed: %1. Restart Velk to use the new version.", "nc")
        .arg(installed.join(QLatin1String(", ")));
}

QString QuietRunNotice::failedText(const QString& failure, const QString& userStateDir)
{
    // Empty lines are dropped before the first failureLines are taken, and a shorter text is kept
    // whole; "\nA\n\nB\nC\nD" becomes "A\nB\nC".
    const QString what =
        failure.split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(0, failureLines).join(
            QLatin1Char('\n'));
    const QString where =
        userStateDir.isEmpty()
            ? QCoreApplication::translate("translation", "The details are in the update window.",
                                          "nc")
            : QCoreApplication::translate("translation",
                                          "The details are in the update window and in %1 "
                                          "(velk-updater --history).",
                                          "nc")
                  .arg(RunHistory(userStateDir).historyFile());
    // A failure that is empty or holds only newlines leaves just the sentence saying where the
    // details are, with no leading newline.
    return what.isEmpty() ? where : what + QLatin1Char('\n') + where;
}

void QuietRunNotice::onInstallFinished()
{
    if (engine->isInstallSucceeded()) {
        notification.show(updatedSummary(), installedText(engine));
    } else {
        // The state directory lets the text name the history file; when it is empty, only the
        // update window is named.
        notification.show(failedSummary(),
                          failedText(engine->getFailure(), engine->getEnvironment().userStateDir));
    }
}

void QuietRunNotice::onError(const QString& text)
{
    // A download that failed is not in the history: its details are only in its window.
    notification.show(failedSummary(), failedText(text, QString()));
}
