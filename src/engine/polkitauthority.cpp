/*
 * Probes whether polkit's authority answers on the system bus, and turns a failure's cause into a
 * message for the user. answers fills cause only when it returns false, and unavailableText puts
 * that cause into the message's %1, so the one's output is the other's input.
 */
#include "polkitauthority.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>

bool PolkitAuthority::answers(QString* cause, int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a bus connection there is nothing to call. Qt's last error may carry no text, so a
    // fixed text keeps cause from being empty in the message.
    if (!bus.isConnected()) {
        *cause = bus.lastError().message();
        if (cause->isEmpty()) {
            *cause = QStringLiteral("no system bus");
        }
        return false;
    }
    // Any property of the authority will do: only an authority that runs can answer it.
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.PolicyKit1"),
        QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.PolicyKit1.Authority")
        << QStringLiteral("BackendName");
    // Blocks the caller for up to timeoutMs. An error reply and a timed-out call both end in the
    // failure path below.
    const QDBusMessage reply = bus.call(get, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return true;
    }
    *cause = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return false;
}

QString PolkitAuthority::unavailableText(const QString& cause)
{
    return QCoreApplication::translate(
               "translation",
               "Velk is installed for all users, and no administrator can be asked for the "
               "password: polkit's authority does not answer on the system bus (%1). Ask an "
               "administrator to start polkit or to run the updater as root.",
               "nc")
        .arg(cause);
}
