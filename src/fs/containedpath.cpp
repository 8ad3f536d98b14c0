#include "containedpath.h"

#include "packagepaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// dir (a path below the directory open as rootFd) opened by the kernel in one call that keeps
// every step, links included, below the root; -1 wherever it will not (a link that leads out
// or is absolute, a component missing or not a directory, a kernel without the call).
int openBeneath(int rootFd, const QByteArray& dir)
{
#ifdef SYS_openat2
    // A kernel older than the call, or a container's filter that refuses it, refuses it every
    // time: asked once.
    static std::atomic<bool> refused{false};
    if (refused.load(std::memory_order_relaxed)) {
        return -1;
    }
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = int(::syscall(SYS_openat2, rootFd, dir.constData(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        refused.store(true, std::memory_order_relaxed);
    }
    return fd;
#else
    (void)rootFd;
    (void)dir;
    return -1;
#endif
}

// Enough for any sane tree; a loop of links ends here instead of running forever.
const int maxLinks = 40;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString leadsOut(const QString& link, const QString& root)
{
    return QCoreApplication::translate("translation", "%1 is a symbolic link that leads out of %2",
                                       "nc")
        .arg(link, root);
}

// The directories to make, outermost first: first (relative to the root) and each of the
// components after it.
QStringList toBeMade(QString made, const QStringList& rest)
{
    QStringList missing;
    missing.append(made);
    for (const QString& component : rest) {
        made += QLatin1Char('/') + component;
        missing.append(made);
    }
    return missing;
}

// Where the link native in the directory fd (whose real path is walked) leads, as components
// below rootReal; empty for the root itself. False when the link cannot be read, leads out of
// rootReal, or is one link too many.
bool linkInside(int fd, const QByteArray& native, const QString& walked, const QString& rootReal,
                int* links, QStringList* components)
{
    char target[4096];
    const ssize_t n = ::readlinkat(fd, native.constData(), target, sizeof target - 1);
    if (n <= 0 || ++*links > maxLinks) {
        return false;
    }
    const QString to = QFile::decodeName(QByteArray(target, int(n)));
    const QString resolved =
        QDir::cleanPath(QDir::isAbsolutePath(to) ? to : walked + QLatin1Char('/') + to);
    if (!PackagePaths::isInsideDir(resolved, rootReal)) {
        return false;
    }
    const QString inside = QDir(rootReal).relativeFilePath(resolved);
    if (inside != QLatin1String(".")) {
        *components = inside.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    }
    return true;
}

// The root's real path opened as the start of a walk; -1 with errorText naming root when it
// cannot be.
int openRoot(const QString& rootReal, const QString& root, QString* errorText)
{
    const int fd =
        ::open(QFile::encodeName(rootReal).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *errorText =
            QCoreApplication::translate("translation", "Cannot open directory %1 (%2)", "nc")
                .arg(root, systemError(errno));
    }
    return fd;
}

// Why the walk stops at here, which could not be opened as a directory.
QString walkError(const QString& here, int error)
{
    return error == ENOTDIR
               ? QCoreApplication::translate("translation", "%1 is not a directory", "nc").arg(here)
               : QCoreApplication::translate("translation", "Cannot open directory %1 (%2)", "nc")
                     .arg(here, systemError(error));
}

// Whether every segment of path is a name: no empty one (a leading, trailing or doubled
// slash), none that is "." or "..", and no NUL. Most names of a package are so already, and
// there are thousands of them.
bool isClean(const QString& path)
{
    qsizetype start = 0;
    const qsizetype n = path.size();
    for (qsizetype i = 0; i <= n; ++i) {
        if (i < n && path.at(i) != QLatin1Char('/')) {
            if (path.at(i) == QChar(0)) {
                return false;
            }
            continue;
        }
        const qsizetype length = i - start;
        if (length == 0 || (path.at(start) == QLatin1Char('.') &&
                            (length == 1 || (length == 2 && path.at(start + 1) == QLatin1Char('.'))))) {
            return false;
        }
        start = i + 1;
    }
    return true;
}

} // namespace

ContainedPath::Walked::~Walked()
{
    clear();
}

void ContainedPath::Walked::clear()
{
    for (const int fd : std::as_const(dirs)) {
        ::close(fd);
    }
    dirs.clear();
}

QString ContainedPath::Walked::realRoot(const QString& path)
{
    if (root != path || rootReal.isEmpty()) {
        clear();
        root = path;
        rootReal = QFileInfo(path).canonicalFilePath();
    }
    return rootReal;
}

int ContainedPath::Walked::deepest(QStringList* queue, QString* below) const
{
    QString prefix = queue->join(QLatin1Char('/'));
    for (qsizetype depth = queue->size();; --depth) {
        const auto at = dirs.constFind(prefix);
        if (at != dirs.cend()) {
            const int fd = ::fcntl(*at, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0) {
                *queue = queue->mid(depth);
                *below = prefix;
            }
            return fd;
        }
        if (depth == 0) {
            return -1;
        }
        prefix.truncate(qMax<qsizetype>(0, prefix.lastIndexOf(QLatin1Char('/'))));
    }
}

int ContainedPath::Walked::rootDir() const
{
    return dirs.value(QString(), -1);
}

void ContainedPath::Walked::keep(const QString& relativeDir, int fd)
{
    // Bounded, so that a tree of many directories cannot use up the process's descriptors.
    const qsizetype most = 64;
    if (dirs.size() >= most) {
        clear();
    }
    if (dirs.contains(relativeDir)) {
        return;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
        dirs.insert(relativeDir, copy);
    }
}

ContainedPath::~ContainedPath()
{
    reset();
}

ContainedPath::ContainedPath(ContainedPath&& other) noexcept
{
    *this = std::move(other);
}

ContainedPath& ContainedPath::operator=(ContainedPath&& other) noexcept
{
    if (this != &other) {
        reset();
        dirFd = other.dirFd;
        other.dirFd = -1;
        leafName = std::move(other.leafName);
        missing = std::move(other.missing);
        leafPresent = other.leafPresent;
        leafInfo = other.leafInfo;
    }
    return *this;
}

void ContainedPath::reset()
{
    if (dirFd >= 0) {
        ::close(dirFd);
        dirFd = -1;
    }
    leafName.clear();
    missing.clear();
    blocked.clear();
    outsideLink.clear();
    leafPresent = false;
    leafInfo = {};
}

bool ContainedPath::cleanRelative(const QString& relative, QString* result)
{
    if (isClean(relative)) {
        *result = relative;
        return true;
    }
    QString clean = QDir::cleanPath(relative);
    while (clean.startsWith(QLatin1Char('/'))) {
        clean.remove(0, 1);
    }
    if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String("..") ||
        clean.startsWith(QLatin1String("../")) || clean.contains(QChar(0))) {
        return false;
    }
    *result = clean;
    return true;
}

void ContainedPath::refresh()
{
    leafPresent =
        dirFd >= 0 && ::fstatat(dirFd, leafName.constData(), &leafInfo, AT_SYMLINK_NOFOLLOW) == 0;
    if (!leafPresent) {
        leafInfo = {};
    }
}

// The common case in one call: every directory on the way exists and the way stays below the
// root, through links or not. Anything else is left to the walk, which tells what is missing
// or where the way leads out.
bool ContainedPath::resolveBeneath(const QString& rootReal, const QString& root,
                                   const QString& clean, qsizetype lastSlash, Walked* known)
{
    int rootFd = known != nullptr ? known->rootDir() : -1;
    const bool ownRoot = rootFd < 0;
    if (ownRoot) {
        QString ignored;
        rootFd = openRoot(rootReal, root, &ignored);
        if (rootFd < 0) {
            return false;
        }
        if (known != nullptr) {
            known->keep(QString(), rootFd);
        }
    }
    const int fd = openBeneath(rootFd, QFile::encodeName(clean.left(lastSlash)));
    if (ownRoot) {
        ::close(rootFd);
    }
    if (fd < 0) {
        return false;
    }
    dirFd = fd;
    leafName = QFile::encodeName(clean.mid(lastSlash + 1));
    refresh();
    return true;
}

bool ContainedPath::resolve(const QString& root, const QString& relative, QString* errorText,
                            Walked* known)
{
    reset();
    QString clean;
    if (!cleanRelative(relative, &clean)) {
        *errorText = QCoreApplication::translate("translation", "%1 leads out of %2", "nc")
                         .arg(relative, root);
        return false;
    }
    // The root itself may be a link (an installation reached through one); only what lies
    // below it is held to it.
    const QString rootReal =
        known != nullptr ? known->realRoot(root) : QFileInfo(root).canonicalFilePath();
    if (rootReal.isEmpty()) {
        *errorText =
            QCoreApplication::translate("translation", "Cannot open directory %1 (%2)", "nc")
                .arg(root, systemError(ENOENT));
        return false;
    }
    const qsizetype lastSlash = clean.lastIndexOf(QLatin1Char('/'));
    if (lastSlash > 0 && resolveBeneath(rootReal, root, clean, lastSlash, known)) {
        return true;
    }
    QStringList queue = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QByteArray leaf = QFile::encodeName(queue.takeLast());

    // The walk starts from the deepest directory on the way that an earlier resolve reached.
    QString below; // fd's path below the root, while no link was followed on the way
    int fd = known != nullptr ? known->deepest(&queue, &below) : -1;
    if (fd < 0) {
        fd = openRoot(rootReal, root, errorText);
        if (fd < 0) {
            return false;
        }
        if (known != nullptr) {
            known->keep(QString(), fd);
        }
    }
    QString walked = below.isEmpty() ? rootReal : rootReal + QLatin1Char('/') + below;
    bool followedLink = false;
    int links = 0;
    while (!queue.isEmpty()) {
        const QString component = queue.takeFirst();
        const QByteArray native = QFile::encodeName(component);
        const int next =
            ::openat(fd, native.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            ::close(fd);
            fd = next;
            walked += QLatin1Char('/') + component;
            if (known != nullptr && !followedLink) {
                below = below.isEmpty() ? component : below + QLatin1Char('/') + component;
                known->keep(below, fd);
            }
            continue;
        }
        const int error = errno;
        const QString here = walked + QLatin1Char('/') + component;
        if (error == ENOENT) {
            // Everything from here on is to be made.
            missing = toBeMade(QDir(rootReal).relativeFilePath(here), queue);
            ::close(fd);
            leafName = leaf;
            return true;
        }
        struct stat st;
        if (::fstatat(fd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            // A link that stays inside is followed by walking again from the root along its
            // target; the walk checks every link on that way too.
            QStringList again;
            if (!linkInside(fd, native, walked, rootReal, &links, &again)) {
                ::close(fd);
                *errorText = leadsOut(here, root);
                outsideLink = here;
                return false;
            }
            queue = again + queue;
            followedLink = true;
            ::close(fd);
            fd = openRoot(rootReal, root, errorText);
            walked = rootReal;
            if (fd < 0) {
                return false;
            }
            continue;
        }
        ::close(fd);
        if (error == ENOTDIR) {
            blocked = QDir(rootReal).relativeFilePath(here);
        }
        *errorText = walkError(here, error);
        return false;
    }
    dirFd = fd;
    leafName = leaf;
    refresh();
    return true;
}
