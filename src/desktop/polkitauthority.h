#pragma once

#include <QString>

// Whether polkit's authority answers on the system bus. Without it pkexec cannot ask anyone
// for the administrator's password and ends with 127 as if the password had been refused;
// asking first tells the two apart, and does so before anything is downloaded.
class PolkitAuthority
{
public:
    // False with the bus's own words in cause when no authority answers within timeoutMs
    // (polkitd may be started on demand, which takes a moment).
    static bool answers(QString* cause, int timeoutMs = 5000);
    // What the user is told then: that no administrator can be asked, and why.
    static QString unavailableText(const QString& cause);
};
