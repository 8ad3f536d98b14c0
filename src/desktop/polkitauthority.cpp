/*
 * Probes whether polkit's authority answers on the system bus by reading one of its properties,
 * and words the message given when it does not.
 */
#include "polkitauthority.h"

#include "busproperty.h"

#include <QCoreApplication>

bool PolkitAuthority::answers(QString* cause, int timeoutMs)
{
    // Any property of the authority will do: only an authority that runs can answer it.
    QVariant backend;
    // The value read is thrown away: only whether the read succeeded matters, and the bus's error
    // text reaches the caller through cause.
    return BusProperty::readSystem(QStringLiteral("org.freedesktop.PolicyKit1"),
                                   QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                   QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                   QStringLiteral("BackendName"), timeoutMs, &backend, cause);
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
