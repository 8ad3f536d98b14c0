/*
 * Tells whether NetworkManager reports the system's connection as metered, by reading its Metered
 * property over the system bus, and supplies the translated texts the updater shows beside an
 * offer and in a quiet run.
 */
#include "meteredconnection.h"

#include "busproperty.h"

#include <QCoreApplication>

namespace {

// NetworkManager's NMMetered values that mean metered; the others are unknown, no and
// guessed no.
const uint meteredYes = 1;
const uint meteredGuessYes = 3;

} // namespace

bool MeteredConnection::isMetered(int timeoutMs)
{
    const QString networkManager = QStringLiteral("org.freedesktop.NetworkManager");
    QVariant value;
    QString error;
    if (!BusProperty::readSystem(networkManager, QStringLiteral("/org/freedesktop/NetworkManager"),
                                 networkManager, QStringLiteral("Metered"), timeoutMs, &value,
                                 &error)) {
        // Any failure to read, a timeout included, counts as not metered, so the caller carries on
        // as if no check had been made.
        return false;
    }
    bool ok = false;
    const uint metered = value.toUInt(&ok);
    // A value that does not convert to an unsigned number also counts as not metered; both yes and
    // guessed yes count as metered.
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
