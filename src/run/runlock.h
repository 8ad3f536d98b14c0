#pragma once

#include <QString>
#include <QStringList>

// One updater at a time per installation: an exclusive flock() on the file "lock" in the
// state directory of each root. The empty lock file is the only thing of the updater that
// stays between runs. The locks go with the object (or the process).
class RunLock
{
public:
    enum class Result { Held, Busy, Failed };

    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Locks stateDir (made, owner only, when missing); a directory already held counts.
    Result acquire(const QString& stateDir, QString* errorText);
    bool holds(const QString& stateDir) const { return dirs.contains(stateDir); }
    void release();

private:
    QStringList dirs;
    QList<int> fds;
};
