#include "privilegedmode.h"

#include "durablefs.h"
#include "exitstatus.h"
#include "fixscript.h"
#include "installationrun.h"
#include "journal.h"
#include "packageverifier.h"
#include "privilegedprotocol.h"
#include "publisherkeys.h"
#include "recovery.h"
#include "runlock.h"
#include "update.h"
#include "velkresources.h"
#include "velkstartup.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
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
#include <sys/stat.h>
#include <unistd.h>

namespace PrivilegedMode {

namespace {

// Root's own place for the copies: never the user's TMPDIR.
const char* const privateParent = "/var/tmp";
// A client package is tens of megabytes; this bounds what a user can make root copy.
const qint64 maxPackageBytes = qint64(2) * 1024 * 1024 * 1024;
// A line a component; far more than an installation has.
const qint64 maxVersionsBytes = 64 * 1024;
const qint64 maxSignatureBytes = 64 * 1024;
const qint64 maxKeyFileBytes = 64 * 1024;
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

bool isPlainField(const QString& text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control) {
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

// Opens a file of the user's for reading without following a link in its last component and
// without blocking on a pipe or a device; it must be a regular file no larger than maxBytes.
int openUserFile(const QString& path, qint64 maxBytes, QString* why)
{
    const QByteArray native = QFile::encodeName(path);
    // Looked at before it is opened, so that no device is ever opened through a name of the
    // user's choosing.
    struct stat before = {};
    if (::lstat(native.constData(), &before) != 0) {
        *why = QStringLiteral("%1: %2").arg(path, systemError(errno));
        return -1;
    }
    if (S_ISLNK(before.st_mode)) {
        *why = translated("%1 is a symbolic link", "nc").arg(path);
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        *why = translated("%1 is not a regular file", "nc").arg(path);
        return -1;
    }
    const int fd =
        ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        *why = error == ELOOP ? translated("%1 is a symbolic link", "nc").arg(path)
                              : QStringLiteral("%1: %2").arg(path, systemError(error));
        return -1;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *why = translated("%1 is not a regular file", "nc").arg(path);
        return -1;
    }
    // What the user's updater downloaded is the user's; a file of root's is none of its
    // packages, and root does not read its own files on a user's word.
    if (info.st_uid == 0) {
        ::close(fd);
        *why = translated("%1 belongs to root, not to the user who downloaded it", "nc").arg(path);
        return -1;
    }
    // Nor does it read another user's file for the one who asked: a refusal after a hash
    // comparison would tell them whether they guessed its content.
    if (callerUid >= 0 && info.st_uid != uid_t(callerUid)) {
        ::close(fd);
        *why = translated("%1 belongs to user %2, not to the user who asked for the update", "nc")
                   .arg(path)
                   .arg(info.st_uid);
        return -1;
    }
    if (info.st_size > maxBytes) {
        ::close(fd);
        *why = translated("%1 is larger than %2 bytes", "nc").arg(path).arg(maxBytes);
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
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *why = QStringLiteral("%1: %2").arg(target, systemError(errno));
            ::close(out);
            return false;
        }
        if (got == 0) {
            break;
        }
        total += got;
        if (total > maxBytes) {
            *why = translated("%1 is larger than %2 bytes", "nc").arg(target).arg(maxBytes);
            ::close(out);
            return false;
        }
        hash.addData(QByteArrayView(buffer, got));
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                *why =
                    translated("Cannot create file %1 (%2)", "nc").arg(target, systemError(errno));
                ::close(out);
                return false;
            }
            done += put;
        }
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

// What the privileged mode installed last, one line a component ("project name type
// version"), in root's journal directory. The user's side refuses a downgrade from what the
// client reports, but whoever holds the user's account could ask root for any package its
// publisher ever signed; an older one is refused here against this record.
QString versionsFileIn(const QString& stateDir)
{
    return stateDir + QStringLiteral("/versions");
}

QByteArray componentKey(const QByteArray& project, const QByteArray& name, const QByteArray& type)
{
    return project + ' ' + name + ' ' + type;
}

QHash<QByteArray, QByteArray> parseVersions(const QByteArray& text)
{
    QHash<QByteArray, QByteArray> versions;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 4) {
            versions.insert(componentKey(fields.at(0), fields.at(1), fields.at(2)), fields.at(3));
        }
    }
    return versions;
}

// Written whole beside the old record and renamed over it, durably: a power cut leaves the
// old record or the new one.
bool writeVersions(const QString& stateDir, const QHash<QByteArray, QByteArray>& versions,
                   QString* why)
{
    QList<QByteArray> keys = versions.keys();
    std::sort(keys.begin(), keys.end());
    QByteArray text;
    for (const QByteArray& key : std::as_const(keys)) {
        text += key + ' ' + versions.value(key) + '\n';
    }
    const QString path = versionsFileIn(stateDir);
    int error = 0;
    if (!DurableFs::replaceFile(path, text, 0644, &error)) {
        *why = translated("Cannot create file %1 (%2)", "nc").arg(path, systemError(error));
        return false;
    }
    return true;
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

int install(const Request& request)
{
    if (::geteuid() != 0) {
        return refuse(translated("The privileged mode of the updater must run as root.", "nc"));
    }
    QString why;
    const QString dir = request.installationDir;
    const QString exe = ownExecutable();
    if (exe.isEmpty() || !isRootOnly(exe, &why)) {
        return refuse(
            translated("The updater itself can be changed by others than root: %1", "nc").arg(why));
    }
    // Root installs only into the installation it lies in, so no one can point it elsewhere.
    const QString exeDir = QFileInfo(exe).absolutePath();
    if (dir != exeDir) {
        return refuse(translated("%1 is not the installation this updater belongs to (%2).", "nc")
                          .arg(dir, exeDir));
    }
    if (!isRootOnly(dir, &why)) {
        return refuse(
            translated("The installation can be changed by others than root: %1", "nc").arg(why));
    }
    if (!QFileInfo::exists(dir + QStringLiteral("/velk"))) {
        return refuse(translated("%1 (given with -root) holds no client installation: there is no "
                                 "program velk in it.",
                                 "nc")
                          .arg(dir));
    }
    const QString keyPath =
        dir + QLatin1Char('/') + QLatin1String(VelkUpdaterEngine::publisherKeyFileName);
    struct stat keyInfo = {};
    if (::lstat(QFile::encodeName(keyPath).constData(), &keyInfo) != 0) {
        return refuse(
            translated("The installation holds no publisher key file %1; root installs no "
                       "package it cannot verify.",
                       "nc")
                .arg(keyPath));
    }
    if (!isRootOnlyFile(keyPath, &why)) {
        return refuse(translated("The publisher key file cannot be trusted: %1", "nc").arg(why));
    }
    PublisherKeys keys;
    {
        QFile keyFile(keyPath);
        if (!keyFile.open(QIODevice::ReadOnly) ||
            !PublisherKeys::parse(keyFile.read(maxKeyFileBytes), &keys, &why)) {
            return refuse(translated("The publisher key file %1 is not valid: %2", "nc")
                              .arg(keyPath, why.isEmpty() ? keyFile.errorString() : why));
        }
    }
    const QString fixScript = dir + QStringLiteral("/fix.sh");
    struct stat fixInfo = {};
    if (::lstat(QFile::encodeName(fixScript).constData(), &fixInfo) == 0 &&
        !isRootOnlyFile(fixScript, &why)) {
        return refuse(translated("The fix script cannot be trusted: %1", "nc").arg(why));
    }
    const QString stateDir = Journal::stateDirOf(dir);
    struct stat stateInfo = {};
    if (::lstat(QFile::encodeName(stateDir).constData(), &stateInfo) == 0) {
        if (!S_ISDIR(stateInfo.st_mode) || !isRootOnly(stateDir, &why)) {
            return refuse(
                translated("The journal directory %1 cannot be trusted: %2", "nc")
                    .arg(stateDir, why.isEmpty() ? translated("not a directory", "nc") : why));
        }
        const QString journal = Journal::fileIn(stateDir);
        struct stat journalInfo = {};
        if (::lstat(QFile::encodeName(journal).constData(), &journalInfo) == 0 &&
            !isRootOnlyFile(journal, &why)) {
            return refuse(
                translated("The journal %1 cannot be trusted: %2", "nc").arg(journal, why));
        }
    }

    QHash<QByteArray, QByteArray> installedVersions;
    const QString versionsFile = versionsFileIn(stateDir);
    struct stat versionsInfo = {};
    if (::lstat(QFile::encodeName(versionsFile).constData(), &versionsInfo) == 0) {
        QFile record(versionsFile);
        if (!isRootOnlyFile(versionsFile, &why) || !record.open(QIODevice::ReadOnly)) {
            return refuse(translated("The record of installed versions %1 cannot be trusted: %2",
                                     "nc")
                              .arg(versionsFile, why.isEmpty() ? record.errorString() : why));
        }
        installedVersions = parseVersions(record.read(maxVersionsBytes));
    }
    for (const Package& package : request.packages) {
        const QByteArray recorded =
            installedVersions.value(componentKey(package.project, package.name, package.type));
        if (!recorded.isEmpty() &&
            !PackageVerifier::checkVersion(
                {package.project, package.name, package.type, package.version}, recorded, &why)) {
            return refuse(why);
        }
    }

    // Every package into root's own directory before a byte of it is read; from there on the
    // user's copy is not looked at again.
    PrivateDir work;
    if (!work.make(&why)) {
        return refuse(why);
    }
    const QString archives = work.path + QStringLiteral("/.archives");
    if (::mkdir(QFile::encodeName(archives).constData(), 0700) != 0) {
        return refuse(
            translated("Cannot create file %1 (%2)", "nc").arg(archives, systemError(errno)));
    }
    const PackageVerifier verifier(keys);
    std::vector<std::unique_ptr<Update>> updates;
    QVector<Update*> list;
    for (int i = 0; i < request.packages.size(); ++i) {
        const Package& package = request.packages.at(i);
        const QString name = QString::fromUtf8(package.name);
        const QString copy =
            archives + QLatin1Char('/') + QString::number(i) + QStringLiteral(".zip");
        QByteArray sha256;
        const int fd = openUserFile(package.archive, maxPackageBytes, &why);
        if (fd < 0) {
            return refuse(translated("Package %1 cannot be taken: %2", "nc").arg(name, why));
        }
        const bool copied = copyInto(fd, copy, maxPackageBytes, &sha256, &why);
        ::close(fd);
        if (!copied) {
            return refuse(translated("Package %1 cannot be taken: %2", "nc").arg(name, why));
        }
        if (sha256 != package.sha256) {
            // The hash of the copy is not told: the file may be one the user cannot read.
            return refuse(translated("Package %1 is not the one that was verified: it changed "
                                     "after the check.",
                                     "nc")
                              .arg(name));
        }
        const int sigFd = openUserFile(package.signature, maxSignatureBytes, &why);
        if (sigFd < 0) {
            return refuse(
                translated("The signature of package %1 cannot be taken: %2", "nc").arg(name, why));
        }
        QFile signatureFile;
        QByteArray signature;
        if (signatureFile.open(sigFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            signature = signatureFile.read(maxSignatureBytes);
        }
        signatureFile.close();
        QFile archive(copy);
        if (!archive.open(QIODevice::ReadOnly)) {
            return refuse(
                translated("Package %1 could not be read to check its signature", "nc").arg(name));
        }
        const PackageIdentity identity{package.project, package.name, package.type,
                                       package.version};
        if (!verifier.verify(identity, signature, archive, &why)) {
            return refuse(why);
        }
        updates.push_back(std::make_unique<Update>(
            package.project.toStdString(), package.name.toStdString(), package.type.toStdString(),
            package.version.toStdString(), std::string(), std::string(), std::string(),
            std::string(), std::string(), std::string(), "file:///" + std::to_string(i) + ".zip",
            false, 0));
        list.append(updates.back().get());
    }

    // One updater at a time, and what an earlier privileged run left half done is undone
    // before anything new goes in.
    auto lock = std::make_shared<RunLock>();
    switch (lock->acquire(stateDir, &why)) {
    case RunLock::Result::Held:
        break;
    case RunLock::Result::Busy:
    case RunLock::Result::Failed:
        return refuse(why);
    }
    // The user's updater looks here for an interrupted run; the backups below keep their own
    // owner-only directories.
    ::chmod(QFile::encodeName(stateDir).constData(), 0755);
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
        return ExitStatus::RollbackFailed;
    }

    if (list.isEmpty()) {
        // Asked only to finish what an earlier run left: done, and nothing else to run.
        send("outcome", {QStringLiteral("installed")});
        send("report", {QString()});
        send("end");
        return ExitStatus::Ok;
    }

    ProtocolPrompt prompt;
    RunEnvironment env;
    env.arguments = {exe, QStringLiteral("-root"), dir};
    env.applicationDirPath = dir;
    env.applicationFilePath = exe;
    env.prompt = &prompt;
    env.handleStopSignals = true;
    env.lock = lock;
    InstallationRun run(env, work.path, list, fixScriptMs);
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
        for (const Package& package : request.packages) {
            installedVersions.insert(componentKey(package.project, package.name, package.type),
                                     package.version);
        }
        // Installed all the same: without the record only the next downgrade goes unnoticed.
        if (!writeVersions(stateDir, installedVersions, &why)) {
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
            if (!isPlainField(field)) {
                *error = QStringLiteral("-package: \"%1\" is not a plain word").arg(field);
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

int run(int argc, char** argv)
{
    noteCaller();
    // Nothing of the caller's environment reaches the application object, the fix script or
    // the choice of temporary directories.
    clearEnvironment();
    // Should the user's updater go away, a line that cannot be written must not end the
    // installation half way.
    ::signal(SIGPIPE, SIG_IGN);
    takeStandardOutput();
    QCoreApplication app(argc, argv);
    // Plug-ins and catalogues come from the system's toolkit and the updater itself only,
    // never from a directory beside it.
    QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
    initVelkResources();
    QTranslator translator;
    QTranslator toolkitTranslator;
    if (loadCatalogue(translator, QLocale::system())) {
        QCoreApplication::installTranslator(&translator);
        if (loadToolkitCatalogue(toolkitTranslator, QLocale(translator.language()),
                                 {QLibraryInfo::path(QLibraryInfo::TranslationsPath)})) {
            QCoreApplication::installTranslator(&toolkitTranslator);
        }
    }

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
    return install(request);
}

} // namespace PrivilegedMode
