#pragma once

#include "previousversion.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// What the privileged mode installed last, in the journal's state directory ("versions"): the
// version of each component by its ComponentKey. A first line names the form, then a line a
// component, its key and its version percent-encoded like the key's parts. A record without
// that first line is of the earlier form, "project name type version", which held only names
// without blanks, and is read as such. A line that cannot be read is refused, not passed over:
// a component dropped from the record would have no downgrade check.
class VersionRecord
{
public:
    using Versions = QHash<QByteArray, QByteArray>;

    static QString fileIn(const QString& stateDir);

    // Reads the record in stateDir (none yet: empty, and true); false, with why, for one that
    // is not a regular file, too large or cannot be read. Who may have written it is the
    // caller's question.
    static bool read(const QString& stateDir, Versions* versions, QString* why);

    // Written whole beside the old record and renamed over it, durably: a power cut leaves the
    // old record or the new one.
    static bool write(const QString& stateDir, const Versions& versions, QString* why);

    // After an undo: each component back at the version it was taken from, or no longer
    // recorded when that is not known, as the record stood before the undone run. A stateDir
    // without a record keeps none.
    static bool setBack(const QString& stateDir,
                        const QVector<PreviousVersion::Component>& components, QString* why);
};
