#pragma once

#include <QString>

// Where this installation stands in a staged release. A publisher releases a version to a share
// of installations; each installation draws a random bucket once and is in the release when
// its bucket lies under the share, so it stays in as the share grows and drops out when the
// share is lowered before it has updated.
//
// The bucket is kept in the user's state directory, one file per installation directory
// (named by a hash of its canonical path), owner-only: it survives the updates of the
// installation and is never sent anywhere, so nothing identifies the installation to the server.
class RolloutBucket
{
public:
    static constexpr int buckets = 10000;

    // Whether an installation in bucket is offered an update released to share percent of
    // installations. 100 reaches every installation and 0 none; a critical update reaches
    // every one whatever the share.
    static bool admits(int bucket, int share, bool critical);

    // stateDir: the updater's state directory; installDir: the installation.
    RolloutBucket(const QString& stateDir, const QString& installDir);

    // The installation's bucket, drawn from the system's random source and stored the first
    // time; -1 (with the path and the cause in error) when it cannot be kept, which keeps the
    // installation out of every staged release rather than drawing anew at each check.
    int bucket(QString* error) const;

    // Stores bucket for the installation, replacing what was there (written whole or not at
    // all). False with the path and the cause in error.
    bool store(int bucket, QString* error) const;

    QString file() const { return path; }

private:
    QString stateDir;
    QString installation; // canonical
    QString path;
};
