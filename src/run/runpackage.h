#pragma once

#include "filestamp.h"
#include "packageverifier.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

class Update;

// An entry of an assembled package made into a file of its own: the archive keeps its record
// and a place for its size bytes (a hole) at dataOffset, and the installation takes the file as
// it is instead of unpacking the entry.
struct PreparedEntry
{
    QString file;
    quint64 dataOffset = 0;
    quint64 size = 0;
};
using PreparedEntries = QHash<QByteArray, PreparedEntry>; // by the entry's name in the archive

// One package as it travels through a run, from the offer to the installation: what it is,
// where its archive lies, how the archive got there, what the verification found and what the
// installation may leave as it stands. The user's run keeps one per offered package, in the
// offer's order; root's side of an installation for all users builds its own from its
// arguments, with no offer and no link behind them.
struct RunPackage
{
    enum class Origin {
        Downloaded,   // fetched whole by this run
        Kept,         // kept whole from the run that Retry ended, and checked again
        Differential, // assembled from its entries: trusted through the publisher's index
    };

    const Update* offer = nullptr; // the update check's record; nullptr on root's side
    PackageIdentity identity;
    QString link;           // where it is downloaded from; empty when nobody downloads it
    int index = 0;          // its place in the run, which names its archive
    QString archivePath;    // the archive in the working directory; empty: see archiveProblem
    QString archiveProblem; // why the link names no archive, for the user; empty: it does
    Origin origin = Origin::Downloaded;
    // The archive that the run Retry ended had assembled for it; empty: none.
    QString earlierAttempt;
    // Once verified by the publisher's signature: the signature and the SHA-256 (hexadecimal)
    // of the archive it fits. Empty without a key file and for a differential package.
    QByteArray signature;
    QByteArray sha256;
    // Of a differential package: the installed files that stay as they are, and the content
    // hash of each file it puts in place (by path below the target directory, cleaned).
    QHash<QString, FileStamp> inPlace;
    QHash<QString, QByteArray> knownContent;
    // Of a differential package: the entries whose content lies in a file of its own, checked
    // against the publisher's index as it was made.
    PreparedEntries prepared;

    QString name() const { return QString::fromUtf8(identity.name); }
    QString type() const { return QString::fromUtf8(identity.type); }
    bool isClient() const { return identity.type == "app"; }

    // The package of offer as the index-th of a run in workDir. A link that names no usable
    // file leaves the archive path empty and says why in archiveProblem.
    static RunPackage ofOffer(const Update& offer, int index, const QString& workDir);
    // The identity that a signature of offer must name.
    static PackageIdentity identityOf(const Update& offer);
};

using RunPackages = QVector<RunPackage>;
