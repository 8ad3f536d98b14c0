#pragma once

#include "desktopnotification.h"

#include <QObject>
#include <QString>

class VelkUpdaterEngine;

// Tells the desktop what a quiet run (-q) did, since nobody asked for it: that Velk was
// updated and must be restarted, or that the update failed and where the details are.
// Nothing is said when nothing happened.
class QuietRunNotice : public QObject
{
    Q_OBJECT

public:
    explicit QuietRunNotice(VelkUpdaterEngine* engine, QObject* parent = nullptr);

    // The bodies: what was installed; what failed, and where its details are (the history in
    // userStateDir, when there is one).
    static QString installedText(const VelkUpdaterEngine* engine);
    static QString failedText(const QString& failure, const QString& userStateDir);

private slots:
    void onInstallFinished();
    void onError(const QString& text);

private:
    VelkUpdaterEngine* engine;
    DesktopNotification notification;
};
