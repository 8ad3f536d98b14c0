/*
 * Reads one property with a blocking Get call on a service's standard Properties interface on the
 * system bus, and unwraps the variant the reply carries.
 */
#include "busproperty.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>

bool BusProperty::readSystem(const QString& service, const QString& path,
                             const QString& interface, const QString& name, int timeoutMs,
                             QVariant* value, QString* error)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        *error = bus.lastError().message();
        // A fixed text stands in when the bus gives none, so a failure never leaves error empty.
        if (error->isEmpty()) {
            *error = QStringLiteral("no system bus");
        }
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, timeoutMs);
    // An error reply or a reply without arguments fails; the error's message is preferred, its
    // name used when the message is empty.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        *error = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        return false;
    }
    *value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    return true;
}
