#pragma once

#include "installedversions.h"
#include "runenvironment.h"
#include "updatechecker.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class QEventLoop;
class Update;

// The update check of a run: the client's query sent to the update server (UpdateChecker),
// then the offers held back that this installation is not to have yet (a staged release it
// is not in) or that the user skipped or put off, each with a line that says so.
class CheckStage : public QObject
{
    Q_OBJECT

public:
    struct Server
    {
        QString host;
        quint16 port = 0;
    };

    explicit CheckStage(const RunEnvironment& env) : env(env) {}
    ~CheckStage() override;

    // Whether offers the user put off are held back (skipped versions always are).
    void setPostponedHeld(bool held) { postponedHeld = held; }

    // Runs the check and returns when it has ended, turning the event loop meanwhile so that
    // a window can paint. False when it failed (the user was told) or was cancelled (nothing
    // said); the offers are then empty.
    bool run(const Server& server, const UpdateChecker::Limits& limits);
    // Ends a running check at once: run() returns false and says nothing.
    void cancel();
    bool isCancelled() const { return cancelled; }

    // The offers of the last check, owned by the caller from here on.
    QVector<Update*> takeOffers();
    // The lines of the offers the last check held back.
    const QStringList& heldBack() const { return held; }
    // What the client reported as installed in the query of the last check that was not
    // cancelled.
    const InstalledVersions& installed() const { return installedVersions; }

signals:
    // True while the check runs, false when it has ended (before any message).
    void active(bool running);

private:
    void holdBackStaged();
    void holdBackChosen();

    RunEnvironment env;
    bool postponedHeld = false;
    // The last check stays alive with this object: its connection is closed with it.
    std::unique_ptr<UpdateChecker> checker;
    QEventLoop* loop = nullptr; // while run() waits
    bool cancelled = false;
    QVector<Update*> offers;
    QStringList held;
    InstalledVersions installedVersions;
};
