#include "privilegedmode.h"

#include "componentkey.h"
#include "durablefs.h"
#include "exitstatus.h"
#include "faultpoint.h"
#include "fixscript.h"
#include "installationrun.h"
#include "installedversions.h"
#include "journal.h"
#include "packageverifier.h"
#include "previousversion.h"
#include "privilegedprotocol.h"
#include "publisherkeys.h"
#include "recovery.h"
#include "runlock.h"
#include "runpackage.h"
#include "statedir.h"
#include "undorun.h"
#include "versionorder.h"
#include "versionrecord.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QMutex>
#include <QRegularExpression>
#include <QTranslator>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace PrivilegedMode {

namespace {

// Root's own place for the copies: never the user's TMPDIR.
const char* const privateParent = "/var/tmp";
// A client package is tens of megabytes; this bounds what a user can make root copy.
const qint64 maxPackageBytes = qint64(2) * 1024 * 1024 * 1024;
const qint64 maxSignatureBytes = 64 * 1024;
const int fixScriptMs = 600000;

QString translated(const char* source, const char* disambiguation)
{
    return QCoreApplication::translate("translation", source, disambiguation);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The user pkexec ran us for (PKEXEC_UID), read before the environment is cleared; -1 when
// root started the mode directly.
long callerUid = -1;

void noteCaller()
{
    bool ok = false;
    const long uid = qEnvironmentVariable("PKEXEC_UID").toLong(&ok);
    callerUid = ok && uid >= 0 ? uid : -1;
}

QMutex outputLock;
// The protocol's own copy of standard output; everything else the process and its children
// (the fix script) write on standard output goes to standard error instead, so that nothing
// but these lines reaches the user's updater there.
int protocolFd = STDOUT_FILENO;

void takeStandardOutput()
{
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
        protocolFd = fd;
    }
}

void send(const QByteArray& keyword, const QStringList& fields = {})
{
    const QMutexLocker locker(&outputLock);
    const QByteArray line = PrivilegedProtocol::line(keyword, fields);
    for (qsizetype done = 0; done < line.size();) {
        const ssize_t put =
            ::write(protocolFd, line.constData() + done, size_t(line.size() - done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return; // the reader is gone; the run goes on to its end all the same
        }
        done += put;
    }
}

// What the installation run tells the user goes to the user's updater; the question after
// a failure is the user's updater's to ask, so here it is answered with Abort.
class ProtocolPrompt : public UserPrompt
{
public:
    void showMessage(Kind, const QString&, const QString& text) override
    {
        send("message", {text});
    }
    bool askRetry(const QString&, const QString&) override { return false; }
};

// A project, name, type or version: blanks may stand in a component's name (the record keys
// them apart), control characters and line breaks nowhere.
bool isIdentityField(const QString& text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            return false;
        }
    }
    return true;
}

// The language of the messages is the one thing taken from the caller's environment, and only
// in the form of a locale name.
QByteArray messageLanguage()
{
    static const QRegularExpression form(
        QStringLiteral("^[A-Za-z]{2,3}(_[A-Za-z]{2})?(\\.[A-Za-z0-9-]{1,16})?(@[A-Za-z]{1,16})?$"));
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty()) {
            return form.match(QString::fromLatin1(value)).hasMatch() ? value : QByteArray("C");
        }
    }
    return "C";
}

void clearEnvironment()
{
    const QByteArray language = messageLanguage();
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("LANG", language.constData(), 1);
    ::umask(022);
    if (::chdir("/") != 0) {
        std::perror("chdir /");
    }
}

// Nothing the caller set for the process it started holds for root's run: signals it
// ignored, blocked or handled come back to their defaults, and the job-control signals, which
// would leave the run stopped with the lock held and the installation half replaced, are
// ignored for good.
void resetSignals()
{
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        const bool jobControl = number == SIGTSTP || number == SIGTTIN || number == SIGTTOU;
        // Should the user's updater go away, a line that cannot be written must not end the
        // installation half way; nor a file size limit that could not be lifted (below): the
        // write fails with EFBIG instead, and the run rolls back.
        action.sa_handler =
            jobControl || number == SIGPIPE || number == SIGXFSZ ? SIG_IGN : SIG_DFL;
        ::sigaction(number, &action, nullptr); // fails for SIGKILL, SIGSTOP and unused numbers
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Limits the caller lowered could end root's run half way (a file size limit, a CPU time limit,
// too little memory, stack or descriptors); root may raise them back, and does. No core file:
// root's memory is not dumped where the caller chose.
void resetLimits()
{
    const auto set = [](int resource, rlim_t soft, rlim_t hard) {
        const struct rlimit limit = {soft, hard};
        struct rlimit now = {};
        // Without CAP_SYS_RESOURCE (in some containers) root cannot raise a hard limit: then
        // the soft one as far as it goes.
        if (::setrlimit(resource, &limit) != 0 && ::getrlimit(resource, &now) == 0) {
            now.rlim_cur = std::min(soft, now.rlim_max);
            ::setrlimit(resource, &now);
        }
    };
    set(RLIMIT_CORE, 0, 0);
    for (const int resource : {RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA, RLIMIT_NPROC}) {
        set(resource, RLIM_INFINITY, RLIM_INFINITY);
    }
    const rlim_t stackBytes = rlim_t(8) * 1024 * 1024;
    set(RLIMIT_STACK, stackBytes, RLIM_INFINITY);
    struct rlimit files = {};
    const rlim_t fileCount = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < fileCount) {
        set(RLIMIT_NOFILE, fileCount, std::max(files.rlim_max, fileCount));
    }
    // Threads take their stack size from the limit the process started with.
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        ::pthread_attr_setstacksize(&attributes, stackBytes);
        ::pthread_setattr_default_np(&attributes);
        ::pthread_attr_destroy(&attributes);
    }
}

// Root's run leaves the caller's terminal session: the terminal's keys (suspend, interrupt)
// and its hang-up no longer reach it, and it has no controlling terminal (pkexec asked for the
// password before this started). A process that leads its process group, as a job started
// from a shell does, cannot start a session of its own: it stays behind, beyond the reach of
// the same keys, only to wait for a child that does and to end as it ends.
void leaveCallersSession()
{
    if (::setsid() >= 0) {
        return;
    }
    // Deaf before the fork, not after: a key pressed between the two would otherwise end the
    // parent while its child goes on installing, and the user's side would take root's run
    // for one that died. The child, still in the caller's group until its setsid, stays deaf
    // until then too.
    const int terminalSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
    for (const int number : terminalSignals) {
        ::signal(number, SIG_IGN);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("velk-updater: fork");
        std::exit(ExitStatus::PrivilegedRefused);
    }
    if (child == 0) {
        if (::setsid() < 0) {
            std::perror("velk-updater: setsid");
            std::_Exit(ExitStatus::PrivilegedRefused);
        }
        for (const int number : terminalSignals) {
            ::signal(number, SIG_DFL);
        }
        return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Opens path as an O_PATH descriptor, which opens nothing for real (no device, no pipe),
// through no symbolic link at any level: a user who swaps a directory of the path for a link
// does not lead root elsewhere. A link as the last component is opened as the link itself.
// Returns -1 with errno set; ELOOP where a directory of the path is a link.
int openPathWithoutLinks(const QByteArray& path)
{
    open_how how = {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
        return int(fd);
    }
    // A kernel older than openat2, or a system call filter (of a container) that refuses the
    // ones it does not know: one component at a time, none of them followed.
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const QList<QByteArray> parts = path.split('/');
    for (qsizetype i = 0; dir >= 0 && i < parts.size(); ++i) {
        const QByteArray& part = parts.at(i);
        if (part.isEmpty() || part == ".") {
            continue;
        }
        const bool last = std::none_of(parts.cbegin() + i + 1, parts.cend(),
                                       [](const auto& p) { return !p.isEmpty() && p != "."; });
        const int next = ::openat(dir, part.constData(),
                                  O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
        int error = errno;
        struct stat info = {};
        // O_DIRECTORY with O_NOFOLLOW says ENOTDIR for a link; it is told as a link.
        if (next < 0 && error == ENOTDIR &&
            ::fstatat(dir, part.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode)) {
            error = ELOOP;
        }
        ::close(dir);
        errno = error;
        dir = next;
    }
    return dir;
}

// Opens a file of the user's for reading. It is looked at through a descriptor that opens
// nothing for real, reached through no symbolic link, and only once it is known to be a
// regular file of the user's no larger than maxBytes is that very file opened to be read,
// non-blocking: no device or pipe is ever opened through a name of the user's choosing.
int openUserFile(const QString& path, qint64 maxBytes, QString* why)
{
    const int pathFd = openPathWithoutLinks(QFile::encodeName(path));
    if (pathFd < 0) {
        const int error = errno;
        *why = error == ELOOP ? translated("%1 leads through a symbolic link", "nc").arg(path)
                              : QStringLiteral("%1: %2").arg(path, systemError(error));
        return -1;
    }
    struct stat info = {};
    if (::fstat(pathFd, &info) != 0) {
        *why = QStringLiteral("%1: %2").arg(path, systemError(errno));
        ::close(pathFd);
        return -1;
    }
    const auto fail = [pathFd, why](const QString& text) {
        ::close(pathFd);
        *why = text;
        return -1;
    };
    if (S_ISLNK(info.st_mode)) {
        return fail(translated("%1 is a symbolic link", "nc").arg(path));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(translated("%1 is not a regular file", "nc").arg(path));
    }
    // What the user's updater downloaded is the user's; a file of root's is none of its
    // packages, and root does not read its own files on a user's word.
    if (info.st_uid == 0) {
        return fail(
            translated("%1 belongs to root, not to the user who downloaded it", "nc").arg(path));
    }
    // Nor does it read another user's file for the one who asked: a refusal after a hash
    // comparison would tell them whether they guessed its content.
    if (callerUid >= 0 && info.st_uid != uid_t(callerUid)) {
        return fail(
            translated("%1 belongs to user %2, not to the user who asked for the update", "nc")
                .arg(path)
                .arg(info.st_uid));
    }
    if (info.st_size > maxBytes) {
        return fail(translated("%1 is larger than %2 bytes", "nc").arg(path).arg(maxBytes));
    }
    PausePoint::reach("user-file-checked");
    // Through the descriptor, not the name: the file opened is the one looked at, whatever
    // became of its path since.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(pathFd);
    const int fd = ::open(self.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return fail(QStringLiteral("%1: %2").arg(path, systemError(errno)));
    }
    ::close(pathFd);
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino ||
        !S_ISREG(opened.st_mode)) {
        ::close(fd);
        *why = translated("%1 is not a regular file", "nc").arg(path);
        return -1;
    }
    return fd;
}

// Copies what fd holds (up to maxBytes) into target, made new; returns its SHA-256.
bool copyInto(int fd, const QString& target, qint64 maxBytes, QByteArray* sha256, QString* why)
{
    const int out = ::open(QFile::encodeName(target).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        *why = translated("Cannot create file %1 (%2)", "nc").arg(target, systemError(errno));
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    int error = 0;
    const DurableFs::CopyEnd end =
        DurableFs::copyAll(fd, out, &error, [&](const char* block, size_t size) {
            total += qint64(size);
            hash.addData(QByteArrayView(block, qsizetype(size)));
            return total <= maxBytes;
        });
    if (end != DurableFs::CopyEnd::Done) {
        if (end == DurableFs::CopyEnd::ReadFailed) {
            *why = QStringLiteral("%1: %2").arg(target, systemError(error));
        } else if (end == DurableFs::CopyEnd::Refused) {
            *why = translated("%1 is larger than %2 bytes", "nc").arg(target).arg(maxBytes);
        } else {
            *why = translated("Cannot create file %1 (%2)", "nc").arg(target, systemError(error));
        }
        ::close(out);
        return false;
    }
    if (::close(out) != 0) {
        *why = translated("Cannot create file %1 (%2)", "nc").arg(target, systemError(errno));
        return false;
    }
    *sha256 = hash.result().toHex();
    return true;
}

// A file of the installation that root relies on (the key file, the fix script): a regular
// file, not a link, that only root can change.
bool isRootOnlyFile(const QString& path, QString* why)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        *why = QStringLiteral("%1: %2").arg(path, systemError(errno));
        return false;
    }
    if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode)) {
        *why = translated("%1 is not a regular file", "nc").arg(path);
        return false;
    }
    return isRootOnly(path, why);
}

// A private directory of root's for the copies, removed with the object.
class PrivateDir
{
public:
    bool make(QString* why)
    {
        QByteArray pattern = QByteArray(privateParent) + "/velk-updater-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            *why = translated("Cannot create a private directory in %1 (%2)", "nc")
                       .arg(QLatin1String(privateParent), systemError(errno));
            return false;
        }
        path = QFile::decodeName(pattern);
        return true;
    }
    ~PrivateDir()
    {
        if (!path.isEmpty()) {
            QDir(path).removeRecursively();
        }
    }
    QString path;
};

// What the privileged mode installed last, in root's journal directory (VersionRecord). The
// user's side refuses a downgrade from what the client reports, but whoever holds the user's
// account could ask root for any package its publisher ever signed; an older one is refused
// here against this record. It is read, compared and written only under the run lock, and an
// installation never lowers a recorded version (an undo sets it back to the one it restores).
using Versions = VersionRecord::Versions;

QByteArray keyOf(const Package& package)
{
    return ComponentKey::encode(package.project, package.name, package.type);
}

// Reads the record (none yet: empty) as it is now; false, with why, for one that cannot be
// trusted or read.
bool readVersions(const QString& stateDir, Versions* versions, QString* why)
{
    const QString path = VersionRecord::fileIn(stateDir);
    struct stat info = {};
    QString cause;
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 &&
        !isRootOnlyFile(path, &cause)) {
        *why = translated("The record of installed versions %1 cannot be trusted: %2", "nc")
                   .arg(path, cause);
        return false;
    }
    return VersionRecord::read(stateDir, versions, why);
}

// After an installation: the record as it is now, re-read, with what went in; a version
// recorded meanwhile that is newer stays.
bool recordInstalled(const QString& stateDir, const QList<Package>& packages, QString* why)
{
    Versions versions;
    if (!readVersions(stateDir, &versions, why)) {
        return false;
    }
    for (const Package& package : packages) {
        const QByteArray recorded = versions.value(keyOf(package));
        int order = 0;
        if (recorded.isEmpty() ||
            (VersionOrder::compare(package.version, recorded, &order) && order > 0)) {
            versions.insert(keyOf(package), package.version);
        }
    }
    return VersionRecord::write(stateDir, versions, why);
}

int refuse(const QString& why)
{
    send("refused", {why});
    send("end");
    std::fprintf(stderr, "velk-updater: %s\n", why.toLocal8Bit().constData());
    return ExitStatus::PrivilegedRefused;
}

QString ownExecutable()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? QFile::decodeName(QByteArray(buffer, int(length))) : QString();
}

// What the checks of the installation found and the rest of the run relies on.
struct CheckedInstallation
{
    QString exe;
    QString stateDir;
    PublisherKeys keys;
};

// The installation, its publisher key file, its fix script and its journal must all be
// root's alone before root acts on any of them.
bool checkInstallation(const QString& dir, CheckedInstallation* checked, QString* why)
{
    const QString exe = ownExecutable();
    if (exe.isEmpty() || !isRootOnly(exe, why)) {
        *why =
            translated("The updater itself can be changed by others than root: %1", "nc").arg(*why);
        return false;
    }
    // Root installs only into the installation it lies in, so no one can point it elsewhere.
    const QString exeDir = QFileInfo(exe).absolutePath();
    if (dir != exeDir) {
        *why = translated("%1 is not the installation this updater belongs to (%2).", "nc")
                   .arg(dir, exeDir);
        return false;
    }
    if (!isRootOnly(dir, why)) {
        *why =
            translated("The installation can be changed by others than root: %1", "nc").arg(*why);
        return false;
    }
    if (!QFileInfo::exists(dir + QStringLiteral("/velk"))) {
        *why = translated("%1 (given with -root) holds no client installation: there is no "
                          "program velk in it.",
                          "nc")
                   .arg(dir);
        return false;
    }
    const QString keyPath =
        dir + QLatin1Char('/') + QLatin1String(PublisherKeys::fileName);
    struct stat keyInfo = {};
    if (::lstat(QFile::encodeName(keyPath).constData(), &keyInfo) != 0) {
        *why = translated("The installation holds no publisher key file %1; root installs no "
                          "package it cannot verify.",
                          "nc")
                   .arg(keyPath);
        return false;
    }
    if (!isRootOnlyFile(keyPath, why)) {
        *why = translated("The publisher key file cannot be trusted: %1", "nc").arg(*why);
        return false;
    }
    if (!PublisherKeys::readFile(keyPath, &checked->keys, why)) {
        *why = translated("The publisher key file %1 is not valid: %2", "nc").arg(keyPath, *why);
        return false;
    }
    const QString fixScript = dir + QStringLiteral("/fix.sh");
    struct stat fixInfo = {};
    if (::lstat(QFile::encodeName(fixScript).constData(), &fixInfo) == 0 &&
        !isRootOnlyFile(fixScript, why)) {
        *why = translated("The fix script cannot be trusted: %1", "nc").arg(*why);
        return false;
    }
    const QString stateDir = StateDir::of(dir);
    struct stat stateInfo = {};
    if (::lstat(QFile::encodeName(stateDir).constData(), &stateInfo) == 0) {
        if (!S_ISDIR(stateInfo.st_mode) || !isRootOnly(stateDir, why)) {
            *why = translated("The journal directory %1 cannot be trusted: %2", "nc")
                       .arg(stateDir, why->isEmpty() ? translated("not a directory", "nc") : *why);
            return false;
        }
        const QString journal = Journal::fileIn(stateDir);
        struct stat journalInfo = {};
        if (::lstat(QFile::encodeName(journal).constData(), &journalInfo) == 0 &&
            !isRootOnlyFile(journal, why)) {
            *why = translated("The journal %1 cannot be trusted: %2", "nc").arg(journal, *why);
            return false;
        }
    }
    checked->exe = exe;
    checked->stateDir = stateDir;
    return true;
}

// One updater at a time, from before the record of installed versions is read to after it
// is written: a run held up half way cannot install an older client over a newer one
// that another run installed meanwhile, nor write its older version back.
bool holdRunLock(const QString& stateDir, std::shared_ptr<RunLock>* lock, QString* why)
{
    *lock = std::make_shared<RunLock>();
    switch ((*lock)->acquire(stateDir, why)) {
    case RunLock::Result::Held:
        break;
    case RunLock::Result::Busy:
    case RunLock::Result::Failed:
        return false;
    }
    // The user's updater looks here for an interrupted run; the backups below keep their own
    // owner-only directories.
    ::chmod(QFile::encodeName(stateDir).constData(), 0755);
    return true;
}

bool checkRecordedVersions(const QString& stateDir, const QList<Package>& packages,
                           Versions* installedVersions, QString* why)
{
    if (!readVersions(stateDir, installedVersions, why)) {
        return false;
    }
    PausePoint::reach("versions-read");
    for (const Package& package : packages) {
        const QByteArray recorded = installedVersions->value(keyOf(package));
        if (!recorded.isEmpty() &&
            !PackageVerifier::checkRecordedVersion(
                {package.project, package.name, package.type, package.version}, recorded, why)) {
            return false;
        }
    }
    return true;
}

// Copies the user's package into copy and checks that it is the one the user's side verified
// and that its signature holds.
bool takePackage(const Package& package, const QString& copy, const PackageVerifier& verifier,
                 QString* why)
{
    const QString name = QString::fromUtf8(package.name);
    QByteArray sha256;
    const int fd = openUserFile(package.archive, maxPackageBytes, why);
    if (fd < 0) {
        *why = translated("Package %1 cannot be taken: %2", "nc").arg(name, *why);
        return false;
    }
    const bool copied = copyInto(fd, copy, maxPackageBytes, &sha256, why);
    ::close(fd);
    if (!copied) {
        *why = translated("Package %1 cannot be taken: %2", "nc").arg(name, *why);
        return false;
    }
    if (sha256 != package.sha256) {
        // The hash of the copy is not told: the file may be one the user cannot read.
        *why = translated("Package %1 is not the one that was verified: it changed "
                          "after the check.",
                          "nc")
                   .arg(name);
        return false;
    }
    const int sigFd = openUserFile(package.signature, maxSignatureBytes, why);
    if (sigFd < 0) {
        *why = translated("The signature of package %1 cannot be taken: %2", "nc").arg(name, *why);
        return false;
    }
    QFile signatureFile;
    QByteArray signature;
    if (signatureFile.open(sigFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        signature = signatureFile.read(maxSignatureBytes);
    }
    signatureFile.close();
    QFile archive(copy);
    if (!archive.open(QIODevice::ReadOnly)) {
        *why = translated("Package %1 could not be read to check its signature", "nc").arg(name);
        return false;
    }
    const PackageIdentity identity{package.project, package.name, package.type, package.version};
    return verifier.verify(identity, signature, archive, why);
}

// Every package into root's own directory before a byte of it is read; from there on the
// user's copy is not looked at again.
bool takePackages(const QList<Package>& packages, const QString& workDir, const PublisherKeys& keys,
                  RunPackages* taken, QString* why)
{
    const QString archives = workDir + QStringLiteral("/.archives");
    if (::mkdir(QFile::encodeName(archives).constData(), 0700) != 0) {
        *why = translated("Cannot create file %1 (%2)", "nc").arg(archives, systemError(errno));
        return false;
    }
    const PackageVerifier verifier(keys);
    for (int i = 0; i < packages.size(); ++i) {
        const Package& package = packages.at(i);
        const QString copy =
            archives + QLatin1Char('/') + QString::number(i) + QStringLiteral(".zip");
        if (!takePackage(package, copy, verifier, why)) {
            return false;
        }
        // Root's own copy, checked: nothing downloads it, so it has no link.
        RunPackage run;
        run.identity = {package.project, package.name, package.type, package.version};
        run.index = i;
        run.archivePath = copy;
        run.sha256 = package.sha256;
        taken->append(run);
    }
    return true;
}

// What an earlier privileged run left half done is undone before anything new goes in.
// False when that failed; the caller is then told, and the run ends.
bool recoverEarlierRun(const QString& dir, const QString& stateDir)
{
    QString recovered;
    const auto finishCommitted = [&dir] {
        QString problem;
        if (!FixScript::run(dir, fixScriptMs, &problem)) {
            send("message", {problem});
        }
    };
    switch (Recovery::run({stateDir}, &recovered, finishCommitted)) {
    case Recovery::Outcome::Nothing:
    case Recovery::Outcome::Finished:
        break;
    case Recovery::Outcome::Undone:
        send("message", {translated("An interrupted update of Velk was found and undone.", "nc")});
        break;
    case Recovery::Outcome::Failed:
        send("outcome", {QStringLiteral("rollback-failed")});
        send("failure", {recovered});
        send("end");
        return false;
    }
    return true;
}

// The run as root sees it: the installation alone (no plug-in directory, no user's state),
// with root's lock held and the stop signals rolling it back.
RunEnvironment rootEnvironment(const QString& dir, const CheckedInstallation& checked,
                               const std::shared_ptr<RunLock>& lock, UserPrompt* prompt)
{
    RunEnvironment env;
    env.arguments = {checked.exe, QStringLiteral("-root"), dir};
    env.installationDir = dir;
    env.applicationDirPath = dir;
    env.applicationFilePath = checked.exe;
    env.prompt = prompt;
    env.handleStopSignals = true;
    env.lock = lock;
    return env;
}

int installPackages(const Request& request, const CheckedInstallation& checked,
                    const std::shared_ptr<RunLock>& lock, const QString& workDir,
                    const RunPackages& list, const Versions& recorded)
{
    ProtocolPrompt prompt;
    InstallationRun run(rootEnvironment(request.installationDir, checked, lock, &prompt), workDir,
                        list, fixScriptMs);
    // The versions an undo of this run goes back to, as root recorded them: nothing of the
    // user's says what was installed before.
    InstalledVersions before;
    for (const Package& package : request.packages) {
        const QByteArray version = recorded.value(keyOf(package));
        if (!version.isEmpty()) {
            before.set(package.project, package.name, package.type, version);
        }
    }
    run.setInstalledVersions(before);
    QObject::connect(&run, &InstallationRun::installFile,
                     [](const QString& name) { send("file", {name}); });
    QObject::connect(&run, &InstallationRun::installProgress,
                     [](int percent) { send("progress", {QString::number(percent)}); });
    QObject::connect(&run, &InstallationRun::packageFailed,
                     [](const QString& package, const QString& cause) {
                         send("failed", {package, cause});
                     });
    run.run();
    if (run.succeeded()) {
        // Installed all the same: without the record only the next downgrade goes unnoticed.
        QString why;
        if (!recordInstalled(checked.stateDir, request.packages, &why)) {
            send("message", {why});
        }
    }
    const QString outcome = run.succeeded()         ? QStringLiteral("installed")
                            : run.rollbackFailed()  ? QStringLiteral("rollback-failed")
                            : run.stoppedBySignal() ? QStringLiteral("stopped")
                                                    : QStringLiteral("rolled-back");
    send("outcome", {outcome});
    send("report", {run.report()});
    if (!run.succeeded()) {
        send("failure", {run.failure()});
    }
    send("end");
    return run.succeeded()        ? ExitStatus::Ok
           : run.rollbackFailed() ? ExitStatus::RollbackFailed
                                  : ExitStatus::InstallRolledBack;
}

// What every change root makes to the installation starts with: running as root, an
// installation that is root's alone, and its lock. False when refused, with the status.
bool holdInstallation(const QString& dir, CheckedInstallation* checked,
                      std::shared_ptr<RunLock>* lock, int* status)
{
    if (::geteuid() != 0) {
        *status = refuse(translated("The privileged mode of the updater must run as root.", "nc"));
        return false;
    }
    QString why;
    if (!checkInstallation(dir, checked, &why) || !holdRunLock(checked->stateDir, lock, &why)) {
        *status = refuse(why);
        return false;
    }
    return true;
}

int install(const Request& request)
{
    const QString dir = request.installationDir;
    CheckedInstallation checked;
    std::shared_ptr<RunLock> lock;
    int status = 0;
    if (!holdInstallation(dir, &checked, &lock, &status)) {
        return status;
    }
    QString why;
    Versions recorded;
    if (!checkRecordedVersions(checked.stateDir, request.packages, &recorded, &why)) {
        return refuse(why);
    }
    PrivateDir work;
    RunPackages packages;
    if (!work.make(&why) ||
        !takePackages(request.packages, work.path, checked.keys, &packages, &why)) {
        return refuse(why);
    }
    if (!recoverEarlierRun(dir, checked.stateDir)) {
        return ExitStatus::RollbackFailed;
    }
    if (packages.isEmpty()) {
        // Asked only to finish what an earlier run left: done, and nothing else to run.
        send("outcome", {QStringLiteral("installed")});
        send("report", {QString()});
        send("end");
        return ExitStatus::Ok;
    }
    return installPackages(request, checked, lock, work.path, packages, recorded);
}

// The version kept of root's last installation is read only from root's own state: its
// directory and record must be root's alone like the journal's.
bool checkKeptVersion(const QString& stateDir, QString* why)
{
    const QString kept = PreviousVersion::dirIn(stateDir);
    struct stat info = {};
    if (::lstat(QFile::encodeName(kept).constData(), &info) != 0 && errno == ENOENT) {
        return true; // nothing kept: the undo says so
    }
    QString cause;
    if (!S_ISDIR(info.st_mode) || !isRootOnly(kept, &cause)) {
        *why = translated("The kept earlier version %1 cannot be trusted: %2", "nc")
                   .arg(kept, cause.isEmpty() ? translated("not a directory", "nc") : cause);
        return false;
    }
    QDirIterator it(kept, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || info.st_uid != 0) {
            *why = translated("The kept earlier version %1 cannot be trusted: %2", "nc")
                       .arg(kept, translated("%1 belongs to user %2, not to root", "nc")
                                      .arg(path)
                                      .arg(info.st_uid));
            return false;
        }
    }
    return true;
}

// "-undo-last": puts back what root kept of its last installation, with the same checks, lock,
// recovery, journal and fix script as an installation. Nothing of the user's is read.
int undoLast(const Request& request)
{
    const QString dir = request.installationDir;
    CheckedInstallation checked;
    std::shared_ptr<RunLock> lock;
    int status = 0;
    if (!holdInstallation(dir, &checked, &lock, &status)) {
        return status;
    }
    QString why;
    if (!recoverEarlierRun(dir, checked.stateDir)) {
        return ExitStatus::RollbackFailed;
    }
    if (!checkKeptVersion(checked.stateDir, &why)) {
        return refuse(why);
    }
    ProtocolPrompt prompt;
    UndoRun undo(rootEnvironment(dir, checked, lock, &prompt), fixScriptMs);
    const UndoRun::Outcome outcome = undo.run();
    // The user's updater records them as skipped and in its history.
    for (const PreviousVersion::Component& c : undo.components()) {
        send("component", {QString::fromUtf8(c.project), QString::fromUtf8(c.name),
                           QString::fromUtf8(c.type), QString::fromUtf8(c.from),
                           QString::fromUtf8(c.to)});
    }
    switch (outcome) {
    case UndoRun::Outcome::NothingKept:
    case UndoRun::Outcome::Refused:
        return refuse(undo.message());
    case UndoRun::Outcome::Undone:
        send("outcome", {QStringLiteral("undone")});
        send("report", {undo.report()});
        send("end");
        return ExitStatus::Ok;
    case UndoRun::Outcome::RolledBack:
    case UndoRun::Outcome::RollbackFailed:
        break;
    }
    const bool unwound = outcome == UndoRun::Outcome::RolledBack;
    send("outcome", {unwound ? QStringLiteral("rolled-back") : QStringLiteral("rollback-failed")});
    send("report", {undo.report()});
    send("failure", {undo.message()});
    send("end");
    return unwound ? ExitStatus::InstallRolledBack : ExitStatus::RollbackFailed;
}

} // namespace

bool isRequested(int argc, char** argv)
{
    return argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], option) == 0;
}

bool parse(const QStringList& arguments, Request* request, QString* error)
{
    Request result;
    int i = 1;
    if (arguments.value(i) != QLatin1String(option)) {
        *error = QStringLiteral("the privileged mode begins with %1").arg(QLatin1String(option));
        return false;
    }
    ++i;
    if (arguments.value(i) != QLatin1String("-root") || i + 1 >= arguments.size()) {
        *error = QStringLiteral("-root DIR must follow %1").arg(QLatin1String(option));
        return false;
    }
    result.installationDir = arguments.at(i + 1);
    i += 2;
    // Root takes the directory only as the plain, absolute path it is.
    if (QDir::isRelativePath(result.installationDir) ||
        QDir::cleanPath(result.installationDir) != result.installationDir ||
        QFileInfo(result.installationDir).canonicalFilePath() != result.installationDir) {
        *error = QStringLiteral("-root %1: not an absolute path free of symbolic links, \".\" "
                                "and \"..\"")
                     .arg(result.installationDir);
        return false;
    }
    if (arguments.value(i) == QLatin1String(undoOption)) {
        if (i + 1 < arguments.size()) {
            *error = QStringLiteral("unexpected argument \"%1\" after %2")
                         .arg(arguments.at(i + 1), QLatin1String(undoOption));
            return false;
        }
        result.undoLast = true;
        *request = result;
        return true;
    }
    static const QRegularExpression sha256Form(QStringLiteral("^[0-9a-f]{64}$"));
    while (i < arguments.size()) {
        if (arguments.at(i) != QLatin1String("-package")) {
            *error = QStringLiteral("unexpected argument \"%1\"").arg(arguments.at(i));
            return false;
        }
        if (i + 7 >= arguments.size()) {
            *error = QStringLiteral("-package needs ARCHIVE SIGNATURE PROJECT NAME TYPE VERSION "
                                    "SHA256");
            return false;
        }
        Package package;
        package.archive = arguments.at(i + 1);
        package.signature = arguments.at(i + 2);
        const QStringList identity = arguments.mid(i + 3, 4);
        for (const QString& field : identity) {
            if (!isIdentityField(field)) {
                *error = QStringLiteral("-package: \"%1\" is empty or holds a control character")
                             .arg(field);
                return false;
            }
        }
        package.project = identity.at(0).toUtf8();
        package.name = identity.at(1).toUtf8();
        package.type = identity.at(2).toUtf8();
        package.version = identity.at(3).toUtf8();
        package.sha256 = arguments.at(i + 7).toLatin1();
        if (package.type != "app") {
            *error = QStringLiteral("-package %1: only client packages (type app) are installed "
                                    "as root, not \"%2\"")
                         .arg(identity.at(1), identity.at(2));
            return false;
        }
        if (!sha256Form.match(arguments.at(i + 7)).hasMatch()) {
            *error = QStringLiteral("-package %1: \"%2\" is not a SHA-256 in hexadecimal")
                         .arg(identity.at(1), arguments.at(i + 7));
            return false;
        }
        for (const QString& path : {package.archive, package.signature}) {
            if (QDir::isRelativePath(path)) {
                *error = QStringLiteral("-package %1: %2 is not an absolute path")
                             .arg(identity.at(1), path);
                return false;
            }
        }
        result.packages.append(package);
        i += 8;
    }
    *request = result;
    return true;
}

bool isRootOnly(const QString& path, QString* why)
{
    if (QDir::isRelativePath(path)) {
        *why = translated("%1 is not an absolute path", "nc").arg(path);
        return false;
    }
    QString current = QDir::cleanPath(path);
    bool first = true;
    for (;;) {
        struct stat info = {};
        if (::lstat(QFile::encodeName(current).constData(), &info) != 0) {
            *why = QStringLiteral("%1: %2").arg(current, systemError(errno));
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            *why = translated("%1 is a symbolic link", "nc").arg(current);
            return false;
        }
        if (info.st_uid != 0) {
            *why = translated("%1 belongs to user %2, not to root", "nc")
                       .arg(current)
                       .arg(info.st_uid);
            return false;
        }
        // In a sticky directory no one but its owner and root can rename or delete what root
        // owns in it; the part below it has been checked already.
        const bool sticky = !first && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
            *why = translated("%1 can be written by others than root (mode %2)", "nc")
                       .arg(current)
                       .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
            return false;
        }
        if (current == QLatin1String("/")) {
            return true;
        }
        current = QFileInfo(current).absolutePath();
        first = false;
    }
}

int run(int argc, char** argv, const CatalogueLoader& loadCatalogues)
{
    noteCaller();
    resetSignals();
    resetLimits();
    leaveCallersSession();
    // Nothing of the caller's environment reaches the application object, the fix script or
    // the choice of temporary directories.
    clearEnvironment();
    takeStandardOutput();
    QCoreApplication app(argc, argv);
    // Plug-ins and catalogues come from the system's toolkit and the updater itself only,
    // never from a directory beside it.
    QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
    QTranslator translator;
    QTranslator toolkitTranslator;
    loadCatalogues(translator, toolkitTranslator);

    send("velk-privileged", {QString::number(PrivilegedProtocol::version)});
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QFile::decodeName(argv[i]);
    }
    Request request;
    QString error;
    if (!parse(arguments, &request, &error)) {
        return refuse(
            translated("The privileged mode refuses its command line: %1", "nc").arg(error));
    }
    return request.undoLast ? undoLast(request) : install(request);
}

} // namespace PrivilegedMode
