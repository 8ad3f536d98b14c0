#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

// A D-Bus daemon of the test's own, listening on a socket in a temporary directory that any
// user may reach, with python-dbusmock's stand-ins for desktop services on it. Point a
// process's DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS at address(): the machine's
// own buses are never touched. Everything stops with the object.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon and python-dbusmock are there; otherwise what is missing, for a
    // skip.
    static QString missingTools();

    // Starts the daemon; false with the cause.
    bool start(QString* error);
    QString address() const { return busAddress; }

    // Starts python-dbusmock's template (for instance "networkmanager", "notification_daemon",
    // "polkitd") on this bus and waits until it owns busName.
    // parameters: the template's JSON parameters, if any.
    bool startTemplate(const QString& templateName, const QString& busName, QString* error,
                       const QString& parameters = QString());
    // Ends the stand-in that startTemplate started for busName: the service is then absent.
    void stopTemplate(const QString& busName);

    // The test's own connection to this bus.
    QDBusConnection connection() const;

    // The calls of method that the stand-in for busName received, each as its arguments
    // (python-dbusmock's GetCalls).
    QList<QVariantList> calls(const QString& busName, const QString& objectPath,
                              const QString& method) const;

private:
    QTemporaryDir dir;
    std::unique_ptr<QProcess> daemon;
    QList<QPair<QString, QProcess*>> mocks;
    QString busAddress;
    QString connectionName;
};
