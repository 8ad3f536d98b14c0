/*
 * Shows a desktop notification through the freedesktop notification service with two blocking
 * calls, each waiting at most two seconds: a capability query, then Notify. The id the service
 * returns is kept in shownId and sent as the replaces id of the next call, so repeated calls can
 * update one notification instead of adding new ones. Any failed call makes show return false.
 */
#include "desktopnotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace {

const int callTimeoutMs = 2000;

QDBusMessage notificationCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                          QStringLiteral("/org/freedesktop/Notifications"),
                                          QStringLiteral("org.freedesktop.Notifications"), method);
}

} // namespace

DesktopNotification::DesktopNotification(const QDBusConnection& bus) : bus(bus) {}

bool DesktopNotification::show(const QString& summary, const QString& body)
{
    if (!bus.isConnected()) {
        return false;
    }
    // A service that reads the body as markup would take a path's "&" or "<" for the start of
    // a tag and show nothing, or the wrong thing.
    const QDBusMessage capabilities =
        bus.call(notificationCall(QStringLiteral("GetCapabilities")), QDBus::Block, callTimeoutMs);
    if (capabilities.type() != QDBusMessage::ReplyMessage) {
        return false;
    }
    const bool markup = capabilities.arguments().value(0).toStringList().contains(
        QStringLiteral("body-markup"));

    QDBusMessage notify = notificationCall(QStringLiteral("Notify"));
    // Arguments in the order Notify takes them: application name, replaces id, icon, summary,
    // body, actions, hints, and a timeout of -1, which leaves the duration to the service.
    notify << QStringLiteral("velk-updater") << shownId << QStringLiteral("system-software-update")
           << summary << (markup ? body.toHtmlEscaped() : body) << QStringList() << QVariantMap()
           << int(-1);
    const QDBusMessage reply = bus.call(notify, QDBus::Block, callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return false;
    }
    // A reply without arguments yields an invalid value, which toUInt turns into 0.
    shownId = reply.arguments().value(0).toUInt();
    return true;
}
