#pragma once

#include "consoleprompt.h"

#include <QObject>
#include <QString>

class VelkUpdaterEngine;

// Drives a headless run after a check that found updates: download, installation, and the
// exit status that says how it went. It plays the part of the download, install and summary
// windows, with progress lines in place of bars.
class HeadlessRun : public QObject
{
    Q_OBJECT

public:
    HeadlessRun(VelkUpdaterEngine* engine, ConsolePrompt::LineSink sink, QObject* parent = nullptr);

    // Works out what the download takes (the download then goes on from what that fetched),
    // lists the offer with it, and starts the download.
    void start();

    bool isFinished() const { return done; }
    // One of ExitStatus; meaningful once finished.
    int status() const { return exitStatus; }

signals:
    void finished(int status);

private slots:
    void onEstimated();
    void onDownloadFile(const QString& name);
    void onDownloadProgress(int percent);
    void onDownloadResuming(const QString& name, int attempt, int tries, const QString& reason);
    void onDownloadFinished();
    void onError(const QString& text);
    void onPackagesUnverified(const QString& warning);
    void onPackageVerified(const QString& name);
    void onPackageDifferential(const QString& name, qint64 fetched, qint64 whole);
    void onPackageWhole(const QString& name, const QString& reason);
    void onInstallFile(const QString& name);
    void onInstallProgress(int percent);
    void onInstallFinished();

private:
    void finish(int status);

    VelkUpdaterEngine* engine;
    ConsolePrompt::LineSink sink;
    int lastDownloadStep = -1;
    bool installing = false;
    bool offerListed = false;
    bool done = false;
    int exitStatus = 0;
};
