/*
 * Reports whether the system's current connection is metered by asking NetworkManager over the
 * system bus for its Metered property, and supplies the two translated texts shown when it is. Any
 * failure along the way counts as not metered, so a missing bus or service never holds back a
 * download.
 */
#include "meteredconnection.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace {

// NetworkManager's NMMetered values that mean metered; the others are unknown, no and
// guessed no.
const uint meteredYes = 1;
const uint meteredGuessYes = 3;

} // namespace

bool MeteredConnection::isMetered(int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a system bus there is no one to ask, so the connection is treated as not metered.
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.NetworkManager"),
        QStringLiteral("/org/freedesktop/NetworkManager"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.NetworkManager") << QStringLiteral("Metered");
    // Blocks for at most timeoutMs; an error reply or a timeout does not come back as ReplyMessage
    // and so yields false.
    const QDBusMessage reply = bus.call(get, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return false;
    }
    // Properties.Get returns its value wrapped in a D-Bus variant, which is unwrapped here before
    // the number is read.
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    bool ok = false;
    const uint metered = value.toUInt(&ok);
    // Only the two metered values count; a value that is not a number also gives false.
    return ok && (metered == meteredYes || metered == meteredGuessYes);
}

QString MeteredConnection::offerNote()
{
    return QCoreApplication::translate(
        "translation", "The connection is metered: the download counts against its data.", "nc");
}

QString MeteredConnection::quietRunText()
{
    return QCoreApplication::translate(
        "translation",
        "The connection is metered, so the update is not downloaded now; it is offered again on "
        "a connection that is not metered. Start the updater without -q to download it anyway.",
        "nc");
}
