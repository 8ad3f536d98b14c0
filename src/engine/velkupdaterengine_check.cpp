#include "velkupdaterengine.h"

#include "keptpackages.h"
#include "update.h"
#include "updatechecker.h"

#include <QCoreApplication>
#include <QEventLoop>

bool VelkUpdaterEngine::checkUpdates()
{
    qDeleteAll(updates);
    updates.clear();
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
    // Packages kept for a Retry serve only the offer they came with.
    KeptPackages(keptDir()).forgetOthers(updates);
    return true;
}

void VelkUpdaterEngine::cancelCheck()
{
    if (checkLoop == nullptr) {
        return;
    }
    checkCancelled = true;
    checkLoop->quit();
}
