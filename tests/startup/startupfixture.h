#pragma once

#include "recordingprompt.h"
#include "sandbox.h"
#include "updatetestserver.h"
#include "velkstartup.h"

#include <QStringList>

class VelkUpdaterEngine;

// A client installation, an update server on loopback and start-up hooks that record instead
// of opening windows. run() goes through the whole start-up flow in this process.
struct StartupFixture
{
    Sandbox sandbox;
    RecordingPrompt prompt;
    UpdateTestServer server;
    StartupHooks hooks;

    QStringList lines;                   // headless progress lines
    QString firstWindow;                 // "changelog", "download" or empty
    int windowUpdates = -1;              // updates the engine held when the window opened
    int execResult = 42;                 // what the windowed "event loop" returns
    VelkUpdaterEngine* engine = nullptr; // valid only while run() runs
    QString stateDir;                    // where history and run logs go; empty: nowhere

    StartupFixture();

    // "-server 127.0.0.1:<port>" plus extraArguments (after "-root appDir").
    int run(const QStringList& extraArguments);
    // Without the -server argument.
    int runWithArguments(const QStringList& arguments);

    // The client program marks a file when it runs; false until then.
    void markClientRuns();
    bool clientRan() const;

    // Answers every query with an answer document listing the given requests.
    void answerWith(const QByteArray& requests);
    static QByteArray offer(const QByteArray& name, const QByteArray& link);

    QStringList promptLog() const; // "kind|title|text" per entry
};
