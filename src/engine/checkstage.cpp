/*
 * Runs one update check and filters what it offers. run() builds a fresh UpdateChecker and waits
 * for it in a local event loop that cancel() can leave. It then takes the offered updates and
 * removes those held back: first staged releases that this installation's bucket does not admit,
 * then versions the user skipped or put off. Each held-back update is described in held and
 * deleted. CheckStage owns the updates in offers until takeOffers() hands them over.
 */
#include "checkstage.h"

#include "offerchoices.h"
#include "recordtext.h"
#include "rolloutbucket.h"
#include "runhistory.h"
#include "update.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>

CheckStage::~CheckStage()
{
    // Only the updates not taken remain here, since takeOffers() empties offers.
    qDeleteAll(offers);
}

bool CheckStage::run(const Server& server, const UpdateChecker::Limits& limits)
{
    // These are left from an earlier run.
    qDeleteAll(offers);
    offers.clear();
    held.clear();
    cancelled = false;
    // A connection left by an earlier check must not mix two answers: it ends here.
    checker.reset();
    checker = std::make_unique<UpdateChecker>(env.applicationDirPath + QStringLiteral("/velk"),
                                              server.host, server.port, limits,
                                              ProxyResolver::fromProcess());

    emit active(true);
    // The check is driven by events, so that a window can paint while it runs; the caller
    // still gets its answer when this returns.
    QEventLoop waiting;
    connect(checker.get(), &UpdateChecker::finished, &waiting, &QEventLoop::quit);
    loop = &waiting;
    checker->start();
    // loop is set only while this waits, so cancel() has an effect only during a run.
    while (!checker->isFinished() && !cancelled) {
        // An exit() meant for another loop ends this one too; the check goes on regardless.
        waiting.exec();
    }
    loop = nullptr;
    // The loop was left by cancel(); the checker's results are not read.
    if (cancelled) {
        // The client program and the connection end with the checker.
        checker.reset();
        emit active(false);
        return false;
    }
    emit active(false);
    // Offered updates may not go below what the client says is installed.
    installedVersions = InstalledVersions::fromQuery(checker->sentQuery());

    if (!checker->succeeded()) {
        env.message(UserPrompt::Kind::Critical,
                    QCoreApplication::translate("translation", "Check updates", "nc"),
                    checker->error());
        return false;
    }
    offers = checker->takeUpdates();
    // Staged releases are filtered before user choices; each pass deletes what it holds back.
    holdBackStaged();
    holdBackChosen();
    return true;
}

void CheckStage::cancel()
{
    // Outside run() there is no loop to leave, so this does nothing.
    if (loop == nullptr) {
        return;
    }
    cancelled = true;
    loop->quit();
}

QVector<Update*> CheckStage::takeOffers()
{
    QVector<Update*> taken;
    // The swap leaves offers empty, so the updates pass to the caller and the destructor no longer
    // deletes them.
    taken.swap(offers);
    return taken;
}

void CheckStage::holdBackStaged()
{
    // The bucket is drawn only when a share between none and all is to be decided.
    const RolloutBucket place(env.userStateDir, env.applicationDirPath);
    // The bucket is drawn at most once per check, at the first non-critical update whose share
    // lies strictly between 0 and 100; until then bucket stays -1.
    int bucket = -1;
    bool drawn = false;
    QVector<Update*> offered;
    for (Update* update : qAsConst(offers)) {
        const int share = update->getRollout();
        if (share > 0 && share < 100 && !update->isCritical() && !drawn) {
            QString error;
            bucket = place.bucket(&error);
            drawn = true;
            if (bucket < 0) {
                qWarning("Staged releases are held back: the rollout bucket is not kept: %s",
                         qPrintable(error));
            }
        }
        if (RolloutBucket::admits(bucket, share, update->isCritical())) {
            offered.append(update);
            continue;
        }
        // A held-back update gets a line in held and one record in the run history, with the
        // installed version taken from the sent query.
        const QString name = RecordText::utf8(update->getName());
        const QString version = RecordText::utf8(update->getVersion());
        held.append(QCoreApplication::translate(
                        "translation",
                        "%1 %2 is being released gradually; this installation is not in "
                        "it yet",
                        "nc")
                        .arg(name, version));
        const QByteArray project = QByteArray::fromStdString(update->getProject());
        const QByteArray type = QByteArray::fromStdString(update->getType());
        const QByteArray id = QByteArray::fromStdString(update->getName());
        QString error;
        // A failure to record only warns; the update is held back regardless.
        if (!RunHistory(env.userStateDir)
                 .recordOnce(
                     QDateTime::currentDateTimeUtc(),
                     {name, QString::fromUtf8(installedVersions.versionOf(project, id, type)),
                      version},
                     QCoreApplication::translate("translation",
                                                 "not offered yet: released gradually", "nc"),
                     &error)) {
            qWarning("The update history is not kept: %s", qPrintable(error));
        }
        // It was not carried into offered, so it is freed here.
        delete update;
    }
    offers = offered;
}

void CheckStage::holdBackChosen()
{
    const QVector<OfferChoices::Choice> choices =
        OfferChoices(env.userStateDir, env.applicationDirPath).load();
    // With no stored choices every offer stays, and nothing is read from the updates.
    if (choices.isEmpty()) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVector<Update*> offered;
    for (Update* update : qAsConst(offers)) {
        // The first call, with false, finds a skip, which also picks the message below; the second
        // call passes postponedHeld. Either one holding the update back removes it.
        const bool skipped = OfferChoices::holds(choices, *update, false, now);
        if (!skipped && !OfferChoices::holds(choices, *update, postponedHeld, now)) {
            offered.append(update);
            continue;
        }
        const QString name = RecordText::utf8(update->getName());
        const QString version = RecordText::utf8(update->getVersion());
        held.append(
            skipped
                ? QCoreApplication::translate("translation",
                                              "%1 %2 is not offered: this version was skipped "
                                              "(velk-updater --clear-skips offers it again)",
                                              "nc")
                      .arg(name, version)
                : QCoreApplication::translate("translation",
                                              "%1 %2 is not offered: it was put off for a day (an "
                                              "update check started without -q shows it)",
                                              "nc")
                      .arg(name, version));
        delete update;
    }
    offers = offered;
}
