#include "velkupdaterengine.h"

#include "keptpackages.h"
#include "offerchoices.h"
#include "recordtext.h"
#include "rolloutbucket.h"
#include "runhistory.h"
#include "update.h"
#include "updatechecker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>

#include <algorithm>

bool VelkUpdaterEngine::checkUpdates()
{
    packages.clear();
    qDeleteAll(updates);
    updates.clear();
    heldBack.clear();
    checkCancelled = false;

    UpdateChecker::Limits checkLimits;
    checkLimits.clientMs = limits.clientMs;
    checkLimits.connectMs = limits.connectMs;
    checkLimits.readMs = limits.readMs;
    checkLimits.answerTotalMs = limits.answerTotalMs;
    checkLimits.maxAnswerBytes = limits.maxAnswerBytes;
    // A connection left by an earlier check must not mix two answers: it ends here.
    checker.reset();
    checker = std::make_unique<UpdateChecker>(env.applicationDirPath + QStringLiteral("/velk"),
                                              serverHost, serverPort, checkLimits,
                                              ProxyResolver::fromProcess());

    emit checkActive(true);
    // The check is driven by events, so that a window can paint while it runs; the caller
    // still gets its answer when this returns.
    QEventLoop loop;
    connect(checker.get(), &UpdateChecker::finished, &loop, &QEventLoop::quit);
    checkLoop = &loop;
    checker->start();
    while (!checker->isFinished() && !checkCancelled) {
        // An exit() meant for another loop ends this one too; the check goes on regardless.
        loop.exec();
    }
    checkLoop = nullptr;
    if (checkCancelled) {
        // The client program and the connection end with the checker.
        checker.reset();
        emit checkActive(false);
        return false;
    }
    emit checkActive(false);
    // Offered updates may not go below what the client says is installed.
    installed = InstalledVersions::fromQuery(checker->sentQuery());

    if (!checker->succeeded()) {
        env.message(UserPrompt::Kind::Critical,
                    QCoreApplication::translate("translation", "Check updates", "nc"),
                    checker->error());
        return false;
    }
    updates = checker->takeUpdates();
    holdBackStaged();
    holdBackChosen();
    // Packages kept for a Retry serve only the offer they came with.
    KeptPackages(keptDir()).forgetOthers(updates);
    takeOffers();
    return true;
}

void VelkUpdaterEngine::holdBackStaged()
{
    // The bucket is drawn only when a share between none and all is to be decided.
    const RolloutBucket place(env.userStateDir, env.applicationDirPath);
    int bucket = -1;
    bool drawn = false;
    QVector<Update*> offered;
    for (Update* update : qAsConst(updates)) {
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
        const QString name = RecordText::utf8(update->getName());
        const QString version = RecordText::utf8(update->getVersion());
        heldBack.append(QCoreApplication::translate(
                            "translation",
                            "%1 %2 is being released gradually; this installation is not in "
                            "it yet",
                            "nc")
                            .arg(name, version));
        const QByteArray project = QByteArray::fromStdString(update->getProject());
        const QByteArray type = QByteArray::fromStdString(update->getType());
        const QByteArray id = QByteArray::fromStdString(update->getName());
        QString error;
        if (!RunHistory(env.userStateDir)
                 .recordOnce(QDateTime::currentDateTimeUtc(),
                             {name, QString::fromUtf8(installed.versionOf(project, id, type)),
                              version},
                             QCoreApplication::translate(
                                 "translation", "not offered yet: released gradually", "nc"),
                             &error)) {
            qWarning("The update history is not kept: %s", qPrintable(error));
        }
        delete update;
    }
    updates = offered;
}

void VelkUpdaterEngine::holdBackChosen()
{
    const QVector<OfferChoices::Choice> choices =
        OfferChoices(env.userStateDir, env.applicationDirPath).load();
    if (choices.isEmpty()) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVector<Update*> offered;
    for (Update* update : qAsConst(updates)) {
        const bool skipped = OfferChoices::holds(choices, *update, false, now);
        if (!skipped && !OfferChoices::holds(choices, *update, postponedHeld, now)) {
            offered.append(update);
            continue;
        }
        const QString name = RecordText::utf8(update->getName());
        const QString version = RecordText::utf8(update->getVersion());
        heldBack.append(skipped ? QCoreApplication::translate(
                                      "translation",
                                      "%1 %2 is not offered: this version was skipped "
                                      "(velk-updater --clear-skips offers it again)",
                                      "nc")
                                      .arg(name, version)
                                : QCoreApplication::translate(
                                      "translation",
                                      "%1 %2 is not offered: it was put off for a day (an "
                                      "update check started without -q shows it)",
                                      "nc")
                                      .arg(name, version));
        delete update;
    }
    updates = offered;
}

bool VelkUpdaterEngine::canPutOffOffer() const
{
    return !anyCritical();
}

bool VelkUpdaterEngine::anyCritical() const
{
    return std::any_of(updates.cbegin(), updates.cend(),
                       [](const Update* update) { return update->isCritical(); });
}

bool VelkUpdaterEngine::skipOffer(QString* error) const
{
    return canPutOffOffer() &&
           OfferChoices(env.userStateDir, env.applicationDirPath).skip(updates, error);
}

bool VelkUpdaterEngine::postponeOffer(QString* error) const
{
    return canPutOffOffer() && OfferChoices(env.userStateDir, env.applicationDirPath)
                                   .postpone(updates, QDateTime::currentDateTimeUtc(), error);
}

void VelkUpdaterEngine::cancelCheck()
{
    if (checkLoop == nullptr) {
        return;
    }
    checkCancelled = true;
    checkLoop->quit();
}
