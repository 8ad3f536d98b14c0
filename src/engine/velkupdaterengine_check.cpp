/*
 * Runs the update check and records the user's choices on its offers. checkUpdates() drops the
 * previous offers, runs CheckStage with the engine's limits, takes the offered updates and
 * rebuilds the run's package records from them; skipOffer() and postponeOffer() write through
 * OfferChoices only when no offered update is critical.
 */
#include "velkupdaterengine.h"

#include "keptpackages.h"
#include "offerchoices.h"
#include "update.h"
#include "updatechecker.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>

bool VelkUpdaterEngine::checkUpdates()
{
    // packages refers to the updates, so it is cleared before they are deleted.
    packages.clear();
    qDeleteAll(updates);
    updates.clear();

    UpdateChecker::Limits checkLimits;
    checkLimits.clientMs = limits.clientMs;
    checkLimits.connectMs = limits.connectMs;
    checkLimits.readMs = limits.readMs;
    checkLimits.answerTotalMs = limits.answerTotalMs;
    checkLimits.maxAnswerBytes = limits.maxAnswerBytes;
    const bool offered = check.run({serverHost, serverPort}, checkLimits);
    // A cancelled check leaves the installed versions of the previous check in place.
    if (!check.isCancelled()) {
        installed = check.installed();
    }
    if (!offered) {
        return false;
    }
    updates = check.takeOffers();
    // Packages kept for a Retry serve only the offer they came with.
    KeptPackages::of(env).forgetOthers(updates);
    takeOffers();
    return true;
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
    // False without writing anything when any offered update is critical.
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
    check.cancel();
}
