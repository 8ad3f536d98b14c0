#pragma once

#include <QDBusConnection>
#include <QString>

// A notification on the desktop through the freedesktop notification service on the session
// bus. Without a bus or a service nothing is shown and nothing is reported: a notification
// is a courtesy, never a condition of the run.
class DesktopNotification
{
public:
    explicit DesktopNotification(const QDBusConnection& bus = QDBusConnection::sessionBus());

    // Shows summary and body, in place of what this object showed before (a failure that a
    // retry mended is replaced by its success). False when no service took it.
    bool show(const QString& summary, const QString& body);

private:
    QDBusConnection bus;
    uint shownId = 0;
};
