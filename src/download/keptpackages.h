#pragma once

#include "runenvironment.h"
#include "runpackage.h"

#include <QString>
#include <QVector>

class Update;

// The packages of a run that failed and was answered with Retry, or whose download was
// cancelled or failed, kept for the next updater, so that it need not download them again
// (a download cut short goes on from where it stopped). A package is kept under the exact
// offer it came with (component, version and link) together with the hash of its content; it
// is reused only when the new offer holds the same entry and the content still has that hash
// (the publisher's signature, when there is a key file, is checked again as for any
// download). Whatever the offer no longer holds is removed, and so is a package once it has
// been used. The directory is owner-only.
class KeptPackages
{
public:
    // dir: where the packages are kept; empty: nothing is kept or reused.
    explicit KeptPackages(const QString& dir) : dir(dir) {}
    // The user's kept packages, below env.userStateDir; nowhere without one.
    static KeptPackages of(const RunEnvironment& env)
    {
        return KeptPackages(
            env.userStateDir.isEmpty() ? QString() : env.userStateDir + QStringLiteral("/kept"));
    }

    // Moves the archives of the offered packages out of the working directory into keeping.
    // Returns false, with the path and the cause in error, when one could not be kept (the
    // others still are). Archives the updater assembled from a package's entries (of origin
    // Differential) are kept apart, never to be installed as they stand (the publisher's
    // signature covers the package, not them): the next run assembles the package again and
    // takes from them what it would otherwise fetch again (see takeDifferential).
    bool keep(const RunPackages& packages, QString* error) const;

    // Moves the whole archive of update from archive into keeping. False, with the path and
    // the cause in error, when it could not be kept.
    bool keepWhole(const Update& update, const QString& archive, QString* error) const;

    // A download cut short: its first bytes, and what the download needs to go on from them.
    struct Part
    {
        qint64 stored = 0;
        qint64 total = -1; // -1: unknown
        QByteArray validator;
    };
    // Moves the part of update's archive at archive into keeping. False, with the path and
    // the cause in error, when it could not be kept.
    bool keepPart(const Update& update, const QString& archive, const Part& part,
                  QString* error) const;
    // Puts the kept part of package's archive where the download stores it, and tells what
    // it holds; it leaves keeping then. False: there is none (or it no longer matches what was
    // noted of it).
    bool takePart(const RunPackage& package, Part* part) const;

    // Removes every kept package (and differential download's pieces) that the offer updates
    // does not hold exactly.
    void forgetOthers(const QVector<Update*>& updates) const;

    // Puts the kept archive of package where the download would store it, when there is one
    // whose content is unchanged; it leaves keeping then. False: download it.
    bool reuse(const RunPackage& package) const;

    // Moves the archive kept from assembling update to path, which it leaves keeping then.
    // False: there is none.
    bool takeDifferential(const Update& update, const QString& path) const;

    // The directory where a differential download of update keeps the pieces it fetched when
    // it is cancelled, made owner-only below the kept packages' (the download owns what lies
    // in it); empty when nothing is kept.
    QString piecesDir(const Update& update) const;

    // The packages kept now (file names), for tests and logs.
    QStringList kept() const;

private:
    QString differentialPath(const QString& key) const;
    QString partPath(const QString& key) const;
    bool makeDir(QString* error) const;

    QString dir;
};
