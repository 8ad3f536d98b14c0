/*
 * Guards a state directory by holding an exclusive flock() on its "lock" file. Each held
 * directory's descriptor stays open in fds, beside its path in dirs, until release() or the
 * destructor closes it. Asking again for a directory already in dirs returns Held without opening
 * anything.
 */
#include "runlock.h"

#include "durablefs.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

RunLock::~RunLock()
{
    release();
}

RunLock::Result RunLock::acquire(const QString& stateDir, QString* errorText)
{
    // This check must come first: this process opening the file again and calling flock() on the
    // new descriptor would be refused, and the directory reported as Busy.
    if (holds(stateDir)) {
        return Result::Held;
    }
    int error = 0;
    const QString path = stateDir + QStringLiteral("/lock");
    if (!DurableFs::makeDir(stateDir, 0700, &error)) {
        *errorText = QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc")
                         .arg(path, DurableFs::errorText(error));
        return Result::Failed;
    }
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *errorText = QCoreApplication::translate("translation", "Cannot create file %1 (%2)", "nc")
                         .arg(path, DurableFs::errorText(errno));
        return Result::Failed;
    }
    // LOCK_NB makes a lock held by another descriptor fail at once with EWOULDBLOCK, which is
    // reported as Busy rather than as a failure.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close(), which may overwrite it.
        error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            *errorText = QCoreApplication::translate("translation",
                                                     "Another update of Velk is running.", "nc");
            return Result::Busy;
        }
        *errorText = QCoreApplication::translate("translation", "Cannot lock %1 (%2)", "nc")
                         .arg(path, DurableFs::errorText(error));
        return Result::Failed;
    }
    // dirs and fds grow together, so the i-th descriptor belongs to the i-th directory.
    dirs.append(stateDir);
    fds.append(fd);
    return Result::Held;
}

void RunLock::release()
{
    // Closing a descriptor drops its flock. Both lists are emptied, so holds() is false for every
    // directory afterwards.
    for (int fd : std::as_const(fds)) {
        ::close(fd);
    }
    fds.clear();
    dirs.clear();
}
