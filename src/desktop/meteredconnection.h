#pragma once

#include <QString>

// Whether the desktop says that the connection is metered (a phone's hotspot, a mobile
// plan): NetworkManager's "Metered" property, read on the system bus. Qt's own network
// information tells this only from 6.3 on. A bus or a NetworkManager that is absent, or does
// not answer in time, means "not metered": the updater then behaves as it always did.
class MeteredConnection
{
public:
    static bool isMetered(int timeoutMs = 2000);

    // Beside the offer, and in a headless run that downloads anyway.
    static QString offerNote();
    // Why a quiet run downloads nothing.
    static QString quietRunText();
};
