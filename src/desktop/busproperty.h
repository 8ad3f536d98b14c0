#pragma once

#include <QString>
#include <QVariant>

// One property of a service on the system bus, read with org.freedesktop.DBus.Properties.
class BusProperty
{
public:
    // The property's value; false with the bus's own words in error when there is no bus, no
    // such service or property, or no answer within timeoutMs.
    static bool readSystem(const QString& service, const QString& path, const QString& interface,
                           const QString& name, int timeoutMs, QVariant* value, QString* error);
};
