#pragma once

#include <QString>

// Why a change to the user's files failed, as far as the installer can tell from the error the
// system gave or from what stands on disk, and the step that lets the user's next try work.
struct FailureCause
{
    enum class Kind {
        Unknown,
        DirectoryInTheWay, // a directory stands where a file must go
        FileInTheWay,      // a file stands where a directory must go
        NoPermission,      // the user may not write there
        Immutable,         // the file or its directory is marked immutable (chattr +i)
        ReadOnlyFileSystem,
        DiskFull,
        QuotaExceeded,
        Busy,         // the system holds it: a file system is mounted on it
        LinkLeadsOut, // a symbolic link inside leads out of the installation
    };

    Kind kind = Kind::Unknown;
    QString path; // the file or directory concerned

    // The cause of error (an errno value) from a change at path. EPERM is told apart by a
    // look at path and its directory: an immutable mark, or a plain lack of permission.
    static FailureCause fromError(int error, const QString& path);

    bool isKnown() const { return kind != Kind::Unknown; }
    // What the user can do before trying again, translated; empty when the cause is unknown.
    QString nextStep() const;
};
