// The privileged mode as root against installations owned by root and by others, and whole
// headless runs of an installation for all users: the user's part as an ordinary user (uid
// 65534), the privileged part through a stand-in for pkexec.

#include "../install/packagemaker.h"
#include "componentkey.h"
#include "entryindex.h"
#include "fileoperation.h"
#include "httptestserver.h"
#include "indexbuilder.h"
#include "journal.h"
#include "offerchoices.h"
#include "privatebus.h"
#include "privilegedprotocol.h"
#include "runhistory.h"
#include "sandbox.h"
#include "systeminstall.h"
#include "testsigner.h"
#include "update.h"
#include "updateserver.h"
#include "updatetestserver.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Tree = QMap<QString, QByteArray>;

// Also the base of the "other user": userId - 1 (65533) owns files and installations that belong
// to neither root nor this user.
const uid_t userId = 65534; // an ordinary user that exists without being added

// Exit statuses the tests look for (the updater's own table).
const int statusOk = 0;
const int statusRolledBack = 5;
const int statusNeedsAdministrator = 10;
const int statusNotAuthorized = 11;
const int statusRefused = 12;

// Sets both the owner and the group to uid. Any chown failure returns false, and the callers turn
// that into a test failure.
bool own(const QString& path, uid_t uid)
{
    return ::chown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// True only if every byte was written. Truncating an existing file keeps its owner and mode, which
// the key-file and fix-script cases rely on.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// A missing or unreadable file reads as empty, so a comparison with empty bytes cannot tell the
// two apart.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What one run left: status is -1 when the process did not exit normally or timed out; lines holds
// the parsed protocol lines of its standard output in order; errors holds its raw standard error.
struct Reply
{
    int status = -1;
    QList<QPair<QByteArray, QStringList>> lines;
    QByteArray errors;

    // Gives the first field of the first line with this keyword, and an empty string when there is
    // no such line or the line has no fields, so isEmpty() checks cover both.
    QString field(const QByteArray& keyword) const
    {
        for (const auto& line : lines) {
            if (line.first == keyword) {
                return line.second.value(0);
            }
        }
        return QString();
    }
};

// A client installation for all users: owned by root, with the publisher's key file and the
// updater itself (a hard link to the one built) in it; the user's files (home, temporary
// directory, the packages the user's part downloaded) belong to uid 65534.
struct SystemInstallation
{
    Sandbox sandbox;
    TestSigner::Key key = TestSigner::makeKey();
    PackageRecipe core = PackageRecipe::make("core").add("lib", "libvelkcore.so", "core 2");
    PackageRecipe emoticons =
        PackageRecipe::make("emoticons", "plugin").add("classic", "smile.png", "smile 2");
    // The bytes of the signed client package core 2.0, filled by prepare(); hashes and signatures
    // in the arguments are made from these.
    QByteArray coreArchive;

    QString app() const { return sandbox.appDir(); }
    QString updater() const { return app() + QStringLiteral("/velk-updater"); }
    QString user() const { return sandbox.root() + QStringLiteral("/user"); }
    QString keyFile() const { return app() + QStringLiteral("/velk-update.pub"); }

    bool prepare()
    {
        // The client script reports core 1.0 installed, so the package's 2.0 counts as newer.
        sandbox.setClientOutput("<s><update><component project='velk' name='core' type='app' "
                                "version='1.0' /></update></s>");
        sandbox.writeAppFile(QStringLiteral("lib/libvelkcore.so"), "core 1");
        sandbox.writePluginFile(QStringLiteral("classic/smile.png"), "smile 1");
        sandbox.writeAppFile(QStringLiteral("velk-update.pub"), TestSigner::publicKeyFile({key}));
        QTemporaryDir tmp;
        QFile::remove(tmp.path());
        if (!core.writeArchive(tmp.path() + QStringLiteral("/core.zip"))) {
            return false;
        }
        // Kept in memory, so later cases can write the same bytes anywhere and sign them.
        coreArchive = readFile(tmp.path() + QStringLiteral("/core.zip"));
        // Searchable and runnable by the user, as an installation for all users is.
        if (!setMode(sandbox.root(), 0755) || !setMode(app() + QStringLiteral("/velk"), 0755) ||
            !setMode(app() + QStringLiteral("/fix.sh"), 0755) ||
            !QDir().mkpath(user() + QStringLiteral("/tmp")) ||
            !QDir().mkpath(sandbox.homeDir() + QStringLiteral("/state"))) {
            return false;
        }
        // A hard link puts the updater's own path inside the installation, as the privileged mode
        // expects; a copy is the fallback when linking fails, for example across file systems.
        if (::link(VELK_UPDATER, QFile::encodeName(updater()).constData()) != 0 &&
            !QFile::copy(QStringLiteral(VELK_UPDATER), updater())) {
            return false;
        }
        // prepare runs as root, so everything made so far is root's. Only the user's directory and
        // home are handed to 65534, each top directory first and then every entry below it.
        for (const QString& top : {user(), sandbox.homeDir()}) {
            QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            if (!own(top, userId)) {
                return false;
            }
            while (it.hasNext()) {
                if (!own(it.next(), userId)) {
                    return false;
                }
            }
        }
        return true;
    }

    // The trusted comment names the package's project, name, type and version, so a signature
    // holds for those four values and not for any other package.
    QByteArray signature(const QByteArray& content, const PackageRecipe& package,
                         const TestSigner::Key& by) const
    {
        return TestSigner::sign(by, content,
                                TestSigner::packageComment(package.project, package.name,
                                                           package.type, package.version));
    }

    // The user's verified copy of the client package and its signature, as the user's part
    // leaves them for the privileged part.
    bool placeUserPackage()
    {
        // The archive and its .minisig, owned by 65534 in the user's directory, as the user's part
        // leaves them after checking them.
        const QString archive = user() + QStringLiteral("/core.zip");
        return writeFile(archive, coreArchive) &&
               writeFile(archive + QStringLiteral(".minisig"), signature(coreArchive, core, key)) &&
               own(archive, userId) && own(archive + QStringLiteral(".minisig"), userId);
    }

    // The usual call: the user's signature file and the core package described by coreArchive.
    QStringList privilegedArguments(const QString& archive) const
    {
        return privilegedArguments(archive, user() + QStringLiteral("/core.zip.minisig"), core,
                                   coreArchive);
    }

    // Layout by index: 0 the mode, 1 -root, 2 the installation, 3 -package, 4 the archive, 5 its
    // signature, 6 to 9 project, name, type and version, 10 the SHA-256 hex of bytes. Tests change
    // entries by these positions, such as [2], [8] and insert(3).
    QStringList privilegedArguments(const QString& archive, const QString& signature,
                                    const PackageRecipe& package, const QByteArray& bytes) const
    {
        return {QStringLiteral("-privileged-install"),
                QStringLiteral("-root"),
                app(),
                QStringLiteral("-package"),
                archive,
                signature,
                QString::fromUtf8(package.project),
                QString::fromUtf8(package.name),
                QString::fromUtf8(package.type),
                QString::fromUtf8(package.version),
                QString::fromLatin1(
                    QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())};
    }

    // A user's environment that the privileged mode must not take.
    QProcessEnvironment callerEnvironment(const QString& language = QStringLiteral("C.UTF-8")) const
    {
        // Built from empty, so only these five variables reach the child; the privileged mode has
        // to work with them and nothing else.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("TMPDIR"), user() + QStringLiteral("/tmp"));
        environment.insert(QStringLiteral("HOME"), sandbox.homeDir());
        // The test passes either a real locale or a path-like string here, to see which language
        // refusals come in.
        environment.insert(QStringLiteral("LC_ALL"), language);
        // As pkexec says whom it runs the program for.
        environment.insert(QStringLiteral("PKEXEC_UID"), QString::number(userId));
        return environment;
    }

    // Runs the privileged mode directly, as root.
    Reply runPrivileged(const QString& program, const QStringList& arguments,
                        const QString& language = QStringLiteral("C.UTF-8"),
                        const std::function<void()>& inChild = {}) const
    {
        // Waits up to 120 seconds; on timeout the process is killed and a default Reply comes
        // back, with status -1 and no lines.
        QProcess process;
        process.setProcessEnvironment(callerEnvironment(language));
        // The modifier runs in the child after fork and before exec, so limits and filters it sets
        // apply to the privileged mode alone.
        if (inChild) {
            process.setChildProcessModifier(inChild);
        }
        process.start(program, arguments);
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            return Reply();
        }
        return replyOf(process);
    }

    // Static, so holdsAgainstTheCaller can read its own QProcess. Output lines that parse rejects,
    // such as a script's stray text, are dropped, and status is -1 after a crash or a kill.
    static Reply replyOf(QProcess& process)
    {
        Reply reply;
        reply.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        reply.errors = process.readAllStandardError();
        for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
            QByteArray keyword;
            QStringList fields;
            if (PrivilegedProtocol::parse(line, &keyword, &fields)) {
                reply.lines.append({keyword, fields});
            }
        }
        return reply;
    }

    // The hard-linked updater is left out, so comparisons cover only what an install may change.
    Tree installation() const
    {
        Tree tree = Sandbox::snapshot(app());
        tree.remove(QStringLiteral("velk-updater"));
        return tree;
    }
};

// In the child of a QProcess: the kernel answers openat2 with ENOSYS, as one older than 5.6 does.
void withoutOpenat2()
{
    // Loads the system call number. For openat2 the jump falls through (offset 0) to the ENOSYS
    // return; for any other call it skips one instruction (offset 1) to ALLOW.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The instruction count, 4, and the instructions themselves.
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    // Setting no_new_privs first lets the filter load even without CAP_SYS_ADMIN. Exit status 99
    // marks a child that could not install it; the test then sees that status instead of a
    // refusal.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        ::_exit(99);
    }
}

// Leaves the installation as a privileged run that died half way would: a new file half
// written and lib/libvelkcore.so half replaced, both in its journal, the old file backed up.
void interruptRootRun(SystemInstallation& system)
{
    // The updater's state directory inside the installation, where the journal lives.
    const QString state = system.app() + QStringLiteral("/.velk-update");
    Journal journal(state);
    FileOperation added;
    added.kind = FileOperation::Kind::Add;
    added.root = system.app();
    added.relative = QStringLiteral("lib/extra.so");
    FileOperation replaced;
    replaced.kind = FileOperation::Kind::Replace;
    replaced.root = system.app();
    replaced.relative = QStringLiteral("lib/libvelkcore.so");
    QString error;
    // Both operations are prepared and recorded before any file is touched, so the journal on disk
    // already describes both changes when the files are left half done.
    QVERIFY(journal.prepare(&added, &error) && journal.prepare(&replaced, &error));
    QVERIFY2(journal.record({added, replaced}, &error), qPrintable(error));
    QVERIFY(writeFile(added.target(), "half extra"));
    // The backup is made before the target is removed, so recovery has the old core 1 to put back.
    QVERIFY2(replaced.backUp(&error), qPrintable(error));
    // Removed and then written anew, so the target is a different file holding "half core" rather
    // than the old file rewritten.
    QVERIFY(QFile::remove(replaced.target()));
    QVERIFY(writeFile(replaced.target(), "half core"));
    // As the privileged mode leaves it: the user can see that a journal is there.
    QVERIFY(setMode(state, 0755));
}

// What pkexec does in a whole run: missing, the stand-in that runs the program as root, or
// ending with pkexec's status for a dismissed dialog (126) or a refused password (127).
enum class Pkexec { None, Standin, Dismissed, Refused };

// The directory of what the user's part may run: the client script's tools, and pkexec.
QString makeUserTools(const SystemInstallation& system, Pkexec pkexec)
{
    // Returns an empty string on any failure, and callers check for that with QVERIFY. The
    // directory becomes the whole PATH of the user's part.
    const QString tools = system.sandbox.root() + QStringLiteral("/tools");
    if (!QDir().mkpath(tools)) {
        return QString();
    }
    // Links to the real sh, cat and dirname found on the test's own PATH; a tool that cannot be
    // found fails the whole setup.
    for (const char* tool : {"sh", "cat", "dirname"}) {
        const QString found = QStandardPaths::findExecutable(QLatin1String(tool));
        if (found.isEmpty() || !QFile::link(found, tools + QLatin1Char('/') + QLatin1String(tool))) {
            return QString();
        }
    }
    const QString path = tools + QStringLiteral("/pkexec");
    switch (pkexec) {
    case Pkexec::None:
        return tools;
    case Pkexec::Standin:
        // Copied by root, so the copy is root's, and mode 04755 makes it run as root for whoever
        // starts it.
        return QFile::copy(QStringLiteral(VELK_STANDIN_PKEXEC), path) && setMode(path, 04755)
                   ? tools
                   : QString();
    case Pkexec::Dismissed:
    case Pkexec::Refused:
        break;
    }
    // The two statuses the user's part must read as a dismissed dialog (126) and a refused
    // password (127).
    const QByteArray script =
        pkexec == Pkexec::Dismissed ? "#!/bin/sh\nexit 126\n" : "#!/bin/sh\nexit 127\n";
    return writeFile(path, script) && setMode(path, 0755) ? tools : QString();
}

// Runs the installation's updater as the ordinary user, with tools as its PATH and busAddress
// as its system bus, in a desktop session's environment.
Reply runAsUser(const SystemInstallation& system, const QString& tools, const QString& busAddress,
                const QStringList& arguments)
{
    // Only the status and standard error are kept; the user's part's standard output is not
    // parsed.
    QProcess process;
    QProcessEnvironment environment;
    // The environment is built from empty, so the updater finds only the tools directory's
    // programs.
    environment.insert(QStringLiteral("PATH"), tools);
    environment.insert(QStringLiteral("HOME"), system.sandbox.homeDir());
    environment.insert(QStringLiteral("XDG_STATE_HOME"),
                       system.sandbox.homeDir() + QStringLiteral("/state"));
    environment.insert(QStringLiteral("TMPDIR"), system.user() + QStringLiteral("/tmp"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // A desktop session's display, for the password dialog that the stand-in never shows.
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
    process.setProcessEnvironment(environment);
    // setpriv sets the real and effective user and group to 65534 and drops the supplementary
    // groups before it runs the updater. The callers skip when setpriv is missing.
    process.setProgram(QStandardPaths::findExecutable(QStringLiteral("setpriv")));
    process.setArguments(QStringList{QStringLiteral("--reuid=65534"),
                                     QStringLiteral("--regid=65534"),
                                     QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                     system.updater()} +
                         arguments);
    // Waiting through a signal spy keeps this process's event loop turning, so the update servers
    // in this process can answer the user's part while it runs.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    Reply reply;
    // Killed after 120 seconds, and the default Reply, with status -1, comes back.
    if (!finished.wait(120000)) {
        process.kill();
        process.waitForFinished();
        return reply;
    }
    reply.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    reply.errors = process.readAllStandardError();
    return reply;
}

} // namespace

class TestPrivileged : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void offerNote_data();
    void offerNote();
    void protocolFields_data();
    void protocolFields();
    void componentKeys_data();
    void componentKeys();
    void installsAsRoot();
    void recoversInterruptedRun_data();
    void recoversInterruptedRun();
    void speaksOnlyTheCallersLanguage_data();
    void speaksOnlyTheCallersLanguage();
    void refuses_data();
    void refuses();
    void holdsAgainstTheCaller_data();
    void holdsAgainstTheCaller();
    void wholeRun_data();
    void wholeRun();
    void undoThroughAdministrator_data();
    void undoThroughAdministrator();

private:
    // This process's system bus, with polkit's authority on it, for the offer's note.
    std::unique_ptr<PrivateBus> systemBus;
};

// When the bus tools are missing, systemBus stays null, and offerNote skips its rows instead of
// failing.
void TestPrivileged::initTestCase()
{
    if (!PrivateBus::missingTools().isEmpty()) {
        return;
    }
    systemBus = std::make_unique<PrivateBus>();
    QString error;
    QVERIFY2(systemBus->start(&error), qPrintable(error));
    QVERIFY2(systemBus->startTemplate(QStringLiteral("polkitd"),
                                      QStringLiteral("org.freedesktop.PolicyKit1"), &error),
             qPrintable(error));
    // Connected now, while this process's user ids are all root's: libdbus ignores the bus
    // address of a process whose ids differ, as they do while offerNote acts as the user, and
    // would reach the machine's own bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus->address().toUtf8());
    // Connecting here makes libdbus take the address while this process's ids are still all
    // root's.
    QVERIFY(QDBusConnection::systemBus().isConnected());
}

// protocolFields and componentKeys only encode and parse text, so they run without root; every
// other test skips.
void TestPrivileged::init()
{
    if (::geteuid() != 0 && qstrcmp(QTest::currentTestFunction(), "protocolFields") != 0 &&
        qstrcmp(QTest::currentTestFunction(), "componentKeys") != 0) {
        QSKIP("The privileged mode and the run as another user need root (as in CI).");
    }
}

void TestPrivileged::installsAsRoot()
{
    SystemInstallation system;
    QVERIFY(system.prepare());
    QVERIFY(system.placeUserPackage());
    // A fix script that talks on its standard output cannot put words in root's mouth.
    const QString fix = system.app() + QStringLiteral("/fix.sh");
    // The echoed text must reach standard error and not become a protocol line, so exactly one
    // outcome line can still be counted.
    QVERIFY(writeFile(fix, readFile(fix) + "echo outcome rolled-back\n"));
    Tree expected = system.installation();
    expected[QStringLiteral("lib/libvelkcore.so")] = "core 2";
    // The record as the previous release wrote it: read, kept and brought up to date.
    const QString versions = system.app() + QStringLiteral("/.velk-update/versions");
    QVERIFY(QDir().mkpath(system.app() + QStringLiteral("/.velk-update")));
    // An old-style record with no header and "other" before "core"; it checks that the record is
    // read, kept and rewritten.
    QVERIFY(writeFile(versions, "velk other app 5.0\nvelk core app 1.0\n"));

    const Reply reply = system.runPrivileged(
        system.updater(), system.privilegedArguments(system.user() + QStringLiteral("/core.zip")));
    QCOMPARE(reply.status, statusOk);
    // The fix script ran: its words show up among the errors.
    QVERIFY(reply.errors.contains("outcome rolled-back"));
    // The first protocol line must be the header; on failure, standard error is shown.
    QVERIFY2(reply.lines.value(0).first == "velk-privileged", reply.errors.constData());
    QCOMPARE(reply.field("outcome"), QStringLiteral("installed"));
    QCOMPARE(std::count_if(reply.lines.cbegin(), reply.lines.cend(),
                           [](const auto& line) { return line.first == "outcome"; }),
             1);
    QVERIFY(reply.field("report").contains(QStringLiteral(" - lib/libvelkcore.so")));
    QCOMPARE(reply.field("file"), QStringLiteral("core"));
    // The last protocol line is "end".
    QCOMPARE(reply.lines.last().first, QByteArray("end"));
    QCOMPARE(system.installation(), expected);
    // The fix script ran exactly once, and with the installation's directory.
    QCOMPARE(system.sandbox.fixRuns(), QStringList{system.app()});
    // Root made nothing of the user's: no copy in the user's TMPDIR.
    QVERIFY(QDir(system.user() + QStringLiteral("/tmp")).isEmpty());
    // The journal's directory is root's, and the user can see into it.
    struct stat state = {};
    QCOMPARE(::stat(QFile::encodeName(system.app() + QStringLiteral("/.velk-update")).constData(),
                    &state),
             0);
    QCOMPARE(state.st_uid, uid_t(0));
    QCOMPARE(state.st_mode & 0777, mode_t(0755));
    // After a finished install no journal remains, so the next run has nothing to recover.
    QVERIFY(!QFileInfo::exists(system.app() + QStringLiteral("/.velk-update/journal")));
    // What was installed is recorded there, root's own, for the next run to refuse anything
    // older.
    QCOMPARE(readFile(versions),
             QByteArray("velk-versions 2\nvelk core app 2.0\nvelk other app 5.0\n"));
    QCOMPARE(::stat(QFile::encodeName(versions).constData(), &state), 0);
    QCOMPARE(state.st_uid, uid_t(0));
    // Root owns the record and only root may write it (0644).
    QCOMPARE(state.st_mode & 0777, mode_t(0644));
}

enum class Offered { Client, PluginsOnly };
enum class Owner { User, Root, OtherUser };
Q_DECLARE_METATYPE(Offered)
Q_DECLARE_METATYPE(Owner)

void TestPrivileged::offerNote_data()
{
    QTest::addColumn<Owner>("owner");
    QTest::addColumn<Offered>("offered");
    QTest::addColumn<bool>("pkexec");
    QTest::addColumn<bool>("display");
    QTest::addColumn<bool>("updaterInside");
    // An empty note means no note is given; a %1 in it stands for the installation's directory.
    QTest::addColumn<QString>("note"); // the start of the note; empty: none
    QTest::addColumn<bool>("blocked");
    const QString needed = QStringLiteral("Velk is installed for all users; updating it needs");
    QTest::newRow("the user's own")
        << Owner::User << Offered::Client << true << true << true << QString() << false;
    QTest::newRow("root's, desktop")
        << Owner::Root << Offered::Client << true << true << true << needed << false;
    // Neither pkexec nor a display is there, yet there is no note and nothing is blocked, because
    // only plug-ins are offered.
    QTest::newRow("root's, plug-ins only")
        << Owner::Root << Offered::PluginsOnly << false << false << true << QString() << false;
    QTest::newRow("root's, no pkexec")
        << Owner::Root << Offered::Client << false << true << true
        << QStringLiteral("Velk is installed for all users, and the administrator's password "
                          "cannot be asked for: pkexec")
        << true;
    QTest::newRow("root's, headless without display or terminal")
        << Owner::Root << Offered::Client << true << false << true
        << QStringLiteral("Velk is installed for all users, and the administrator's password "
                          "cannot be asked for: there is neither a display nor a terminal")
        << true;
    QTest::newRow("root's, updater elsewhere")
        << Owner::Root << Offered::Client << true << true << false
        << QStringLiteral("Velk is installed for all users, and only the updater in") << true;
    // The installation is chowned to 65533, the user just below the one asking.
    QTest::newRow("another user's")
        << Owner::OtherUser << Offered::Client << true << true << true
        << QStringLiteral("Velk in %1 was installed by another user (65533)") << true;
}

// What an ordinary user (uid 65534) is told before the download, by installation owner.
void TestPrivileged::offerNote()
{
    QFETCH(Owner, owner);
    QFETCH(Offered, offered);
    QFETCH(bool, pkexec);
    QFETCH(bool, display);
    QFETCH(bool, updaterInside);
    QFETCH(QString, note);
    QFETCH(bool, blocked);
    // With a terminal on standard input there is a way to ask for the password, so the row without
    // display or terminal cannot hold.
    if (!display && ::isatty(STDIN_FILENO) == 1) {
        QSKIP("Standard input is a terminal, where pkexec could ask for the password.");
    }
    if (!systemBus) {
        QSKIP(qPrintable(PrivateBus::missingTools()));
    }
    SystemInstallation system;
    QVERIFY(system.prepare());
    if (owner != Owner::Root) {
        // User rows hand the installation to 65534; other-user rows hand it to 65533; root rows
        // leave it as prepared.
        QVERIFY(own(system.app(), owner == Owner::User ? userId : userId - 1));
    }
    const QString bin = system.user() + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(bin));
    if (pkexec) {
        // A pkexec on the user's bin, the only directory on PATH; rows without one leave PATH with
        // no pkexec. It exits 127 if run.
        QVERIFY(writeFile(bin + QStringLiteral("/pkexec"), "#!/bin/sh\nexit 127\n"));
        QVERIFY(setMode(bin + QStringLiteral("/pkexec"), 0755));
    }
    // Restored after the call. A variable that was empty before is unset rather than set to empty.
    QMap<QByteArray, QByteArray> saved;
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
        saved.insert(name, qgetenv(name));
    }
    qputenv("PATH", bin.toLocal8Bit());
    qunsetenv("WAYLAND_DISPLAY");
    if (display) {
        qputenv("DISPLAY", ":0");
    } else {
        qunsetenv("DISPLAY");
    }
    RunEnvironment env = system.sandbox.environment(nullptr);
    if (!updaterInside) {
        // The updater then lies outside the installation, which the "updater elsewhere" row
        // expects to block.
        env.applicationFilePath = QStringLiteral(VELK_UPDATER);
    }
    std::unique_ptr<Update> client(system.core.makeUpdate());
    std::unique_ptr<Update> plugin(system.emoticons.makeUpdate());
    // The plug-in is always offered; the client only for Client rows.
    QVector<Update*> updates{plugin.get()};
    if (offered == Offered::Client) {
        updates.append(client.get());
    }

    // Asked as the user would (access() answers for the real user), then root again.
    QCOMPARE(::setresuid(userId, userId, 0), 0);
    bool isBlocked = false;
    // !display is passed as the headless flag, so rows without a display ask as a headless run
    // would.
    const QString text = SystemInstall::offerNote(env, updates, !display, &isBlocked);
    // Root is taken back and the environment restored before the result is checked, so a failed
    // check cannot leave the process as the user or with the test's PATH.
    const int back = ::setresuid(0, 0, 0);
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        if (it.value().isEmpty()) {
            qunsetenv(it.key().constData());
        } else {
            qputenv(it.key().constData(), it.value());
        }
    }
    QCOMPARE(back, 0);
    // Only a note holding %1 is given the installation's directory.
    const QString expected = note.contains(QLatin1String("%1")) ? note.arg(system.app()) : note;
    // A matching start is enough, because the notes go on with text that depends on the row.
    QVERIFY2(note.isEmpty() ? text.isEmpty() : text.startsWith(expected), qPrintable(text));
    QCOMPARE(isBlocked, blocked);
}

void TestPrivileged::protocolFields_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("plain") << QStringList{QStringLiteral("core"), QStringLiteral("42")};
    // Blanks, a line feed, CRLF and words that look like keywords inside one field must neither
    // split it nor start new lines.
    QTest::newRow("blanks and line feeds cannot add fields or lines")
        << QStringList{QStringLiteral("a b\nend\r\nrefused x"), QStringLiteral(" ")};
    // Empty fields at the start, in the middle and at the end keep their count and position.
    QTest::newRow("empty fields keep their place")
        << QStringList{QString(), QStringLiteral("after"), QString()};
    QTest::newRow("percent and non-ASCII")
        << QStringList{QStringLiteral("100% gotowe, zażółć"), QStringLiteral("%")};
}

void TestPrivileged::protocolFields()
{
    QFETCH(QStringList, fields);
    const QByteArray line = PrivilegedProtocol::line("report", fields);
    // Exactly one line feed, the last byte: nothing in a field may end the line early.
    QCOMPARE(line.count('\n'), 1);
    QVERIFY(line.endsWith('\n'));
    QByteArray keyword;
    QStringList read;
    // The line feed is cut off because parse reads lines without it, as replyOf passes them after
    // splitting.
    QVERIFY(PrivilegedProtocol::parse(line.chopped(1), &keyword, &read));
    QCOMPARE(keyword, QByteArray("report"));
    QCOMPARE(read, fields);
}

void TestPrivileged::componentKeys_data()
{
    QTest::addColumn<QByteArrayList>("parts");  // project, name, type
    QTest::addColumn<QByteArrayList>("others"); // another component the key must tell apart
    QTest::newRow("plain, as the earlier record wrote it")
        << QByteArrayList{"velk", "core", "app"} << QByteArrayList{"velk", "cor", "eapp"};
    QTest::newRow("blank in the name")
        << QByteArrayList{"velk", "core x", "app"} << QByteArrayList{"velk core", "x", "app"};
    QTest::newRow("empty parts") << QByteArrayList{"", "", "app"} << QByteArrayList{"", "app", ""};
    QTest::newRow("joined without a separator, \"ab\"+\"c\" against \"a\"+\"bc\"")
        << QByteArrayList{"velk", "ab", "c"} << QByteArrayList{"velk", "a", "bc"};
    QTest::newRow("percent signs, line feed and NUL-free Unicode")
        << QByteArrayList{"velk", "emotki-\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 %20\n", "plugin"}
        << QByteArrayList{"velk", "emotki-\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87  \n", "plugin"};
}

void TestPrivileged::componentKeys()
{
    QFETCH(QByteArrayList, parts);
    QFETCH(QByteArrayList, others);
    const QByteArray key = ComponentKey::encode(parts.at(0), parts.at(1), parts.at(2));
    // A key is one line with exactly two blanks, so blanks inside the parts must be encoded and
    // the three parts stay apart.
    QVERIFY(!key.contains('\n'));
    QCOMPARE(key.count(' '), 2);
    QByteArrayList read(3);
    QVERIFY(ComponentKey::decode(key, &read[0], &read[1], &read[2]));
    QCOMPARE(read, parts);
    QVERIFY(key != ComponentKey::encode(others.at(0), others.at(1), others.at(2)));
    // Only the spelling the encoding gives is a key.
    QVERIFY(!ComponentKey::decode(key + ' ', &read[0], &read[1], &read[2]));
    QVERIFY(!ComponentKey::decode("velk %63ore app", &read[0], &read[1], &read[2]));
}

void TestPrivileged::recoversInterruptedRun_data()
{
    QTest::addColumn<bool>("withPackage");
    QTest::newRow("then installs") << true;
    QTest::newRow("nothing to install") << false;
}

void TestPrivileged::recoversInterruptedRun()
{
    QFETCH(bool, withPackage);
    SystemInstallation system;
    QVERIFY(system.prepare());
    QVERIFY(system.placeUserPackage());
    Tree expected = system.installation();
    interruptRootRun(system);
    // A QVERIFY in the helper returns only from the helper, so its failure has to be checked here.
    QVERIFY(!QTest::currentTestFailed());
    QStringList arguments = system.privilegedArguments(system.user() + QStringLiteral("/core.zip"));
    if (withPackage) {
        expected[QStringLiteral("lib/libvelkcore.so")] = "core 2";
    } else {
        // Only the first three arguments remain (-privileged-install, -root and the installation),
        // so the run only recovers and installs nothing.
        arguments = arguments.mid(0, 3);
    }

    const Reply reply = system.runPrivileged(system.updater(), arguments);
    QVERIFY2(reply.status == statusOk, reply.errors.constData());
    // The recovery is reported in a message line.
    QVERIFY(reply.field("message").contains(QStringLiteral("interrupted update")));
    QCOMPARE(reply.field("outcome"), QStringLiteral("installed"));
    // The half-made files are gone and the old core came back (then replaced, when asked).
    QCOMPARE(system.installation(), expected);
    QVERIFY(!QFileInfo::exists(system.app() + QStringLiteral("/.velk-update/journal")));
    // The fix script runs only when a package is installed, not after a recovery alone.
    QCOMPARE(system.sandbox.fixRuns().size(), withPackage ? 1 : 0);
}

void TestPrivileged::speaksOnlyTheCallersLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("Polish") << QStringLiteral("pl_PL.UTF-8")
                            << QStringLiteral("W instalacji nie ma pliku klucza wydawcy");
    QTest::newRow("not a locale name")
        << QStringLiteral("pl_PL/../../../tmp/x")
        << QStringLiteral("The installation holds no publisher key file");
}

void TestPrivileged::speaksOnlyTheCallersLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, refusal);
    SystemInstallation system;
    QVERIFY(system.prepare());
    QVERIFY(system.placeUserPackage());
    // With the key file removed, the privileged mode refuses, and the refusal shows which language
    // it chose.
    QVERIFY(QFile::remove(system.keyFile()));
    const Reply reply = system.runPrivileged(
        system.updater(), system.privilegedArguments(system.user() + QStringLiteral("/core.zip")),
        language);
    // The refusal's text must start with the translated sentence.
    QCOMPARE(reply.status, statusRefused);
    QVERIFY2(reply.field("refused").startsWith(refusal), qPrintable(reply.field("refused")));
}

enum class Attack {
    KeyFileOfUser,
    KeyFileWritableByAll,
    InstallationOfUser,
    InstallationWritableByAll,
    PackageSwapped,
    PackageLink,
    RootsOwnFile,
    OtherUsersFile,
    NoKeyFile,
    ExtraRootArgument,
    OtherInstallation,
    UpdaterWritable,
    FixScriptOfUser,
    JournalDirOfUser,
    ForeignSignature,
    PluginPackage,
    NotRoot,
    UndoWithPackage,
    OlderThanInstalled,
    VersionsOfUser,
    ParentLink,
    ParentLinkWithoutOpenat2,
    UnorderableVersion,
    OlderWithBlankInName,
    UnreadableRecord,
    KeyFileTooLarge,
};
Q_DECLARE_METATYPE(Attack)

void TestPrivileged::refuses_data()
{
    QTest::addColumn<Attack>("attack");
    QTest::addColumn<QString>("cause");
    QTest::newRow("key file writable by the user")
        << Attack::KeyFileOfUser << QStringLiteral("belongs to user 65534");
    QTest::newRow("key file writable by all")
        << Attack::KeyFileWritableByAll << QStringLiteral("can be written by others");
    QTest::newRow("installation owned by another user")
        << Attack::InstallationOfUser << QStringLiteral("belongs to user 65534");
    QTest::newRow("installation writable by all")
        << Attack::InstallationWritableByAll << QStringLiteral("can be written by others");
    QTest::newRow("package swapped after the user's check")
        << Attack::PackageSwapped << QStringLiteral("not the one that was verified");
    QTest::newRow("package path a symbolic link")
        << Attack::PackageLink << QStringLiteral("is a symbolic link");
    // A file of root's holding the very bytes whose hash is passed.
    QTest::newRow("a file of root's as the package")
        << Attack::RootsOwnFile << QStringLiteral("belongs to root");
    // The same bytes, owned by 65533.
    QTest::newRow("another user's file as the package")
        << Attack::OtherUsersFile << QStringLiteral("belongs to user 65533");
    QTest::newRow("no key file") << Attack::NoKeyFile << QStringLiteral("no publisher key file");
    // Its first key stays readable; a file of this size is no key file all the same.
    QTest::newRow("key file larger than a key file can be")
        << Attack::KeyFileTooLarge << QStringLiteral("is larger than");
    QTest::newRow("extra argument naming another directory")
        << Attack::ExtraRootArgument << QStringLiteral("unexpected argument \"-root\"");
    QTest::newRow("an undo that names a package to take")
        << Attack::UndoWithPackage
        << QStringLiteral("unexpected argument \"-package\" after -undo-last");
    QTest::newRow("another installation than its own")
        << Attack::OtherInstallation << QStringLiteral("is not the installation");
    QTest::newRow("updater writable by all")
        << Attack::UpdaterWritable << QStringLiteral("updater itself can be changed");
    QTest::newRow("fix script of the user")
        << Attack::FixScriptOfUser << QStringLiteral("fix script cannot be trusted");
    QTest::newRow("journal directory of the user")
        << Attack::JournalDirOfUser << QStringLiteral("journal directory");
    QTest::newRow("signed by a key not in the key file")
        << Attack::ForeignSignature << QStringLiteral("unknown key");
    QTest::newRow("started by the user, not as root")
        << Attack::NotRoot << QStringLiteral("must run as root");
    // The record holds 3.0 while the package is signed as 2.0.
    QTest::newRow("an older signed client than root installed last")
        << Attack::OlderThanInstalled << QStringLiteral("older than the installed version 3.0");
    QTest::newRow("record of installed versions of the user")
        << Attack::VersionsOfUser << QStringLiteral("record of installed versions");
    QTest::newRow("record with a line that cannot be read")
        << Attack::UnreadableRecord << QStringLiteral("line 2 cannot be read");
    QTest::newRow("a version that cannot be ordered against the recorded one")
        << Attack::UnorderableVersion
        << QStringLiteral("version 2.0-beta cannot be compared with the installed version 3.0");
    // The record spells the name with a blank as core%20x; the package "core x" 2.0 must be
    // matched against that line and not against "core 1.0".
    QTest::newRow("an older client whose name holds a blank")
        << Attack::OlderWithBlankInName << QStringLiteral("older than the installed version 3.0");
    QTest::newRow("package path through a directory that is a link")
        << Attack::ParentLink << QStringLiteral("leads through a symbolic link");
    QTest::newRow("the same on a kernel without openat2")
        << Attack::ParentLinkWithoutOpenat2 << QStringLiteral("leads through a symbolic link");
    QTest::newRow("plug-in package as root")
        << Attack::PluginPackage << QStringLiteral("only client packages");
}

void TestPrivileged::refuses()
{
    QFETCH(Attack, attack);
    QFETCH(QString, cause);
    SystemInstallation system;
    QVERIFY(system.prepare());
    QVERIFY(system.placeUserPackage());
    QString program = system.updater();
    QString archive = system.user() + QStringLiteral("/core.zip");
    // Built from the genuine archive's hash; the rows below change the files or the arguments
    // after this point.
    QStringList arguments = system.privilegedArguments(archive);
    QTemporaryDir other;

    switch (attack) {
    case Attack::KeyFileOfUser:
        QVERIFY(own(system.keyFile(), userId));
        break;
    case Attack::KeyFileWritableByAll:
        QVERIFY(setMode(system.keyFile(), 0666));
        break;
    case Attack::InstallationOfUser:
        QVERIFY(own(system.app(), userId));
        break;
    case Attack::InstallationWritableByAll:
        QVERIFY(setMode(system.app(), 0777));
        break;
    case Attack::PackageSwapped: {
        // Signed all the same, but not what the user's part checked: another version's bytes.
        PackageRecipe evil = system.core;
        evil.files.first().content = "core 2, changed";
        QVERIFY(evil.writeArchive(other.path() + QStringLiteral("/evil.zip")));
        const QByteArray bytes = readFile(other.path() + QStringLiteral("/evil.zip"));
        QVERIFY(writeFile(archive, bytes));
        // Signed with the genuine key and the same package details, but the hash in the arguments
        // is still that of coreArchive.
        QVERIFY(writeFile(archive + QStringLiteral(".minisig"),
                          system.signature(bytes, system.core, system.key)));
        break;
    }
    case Attack::PackageLink: {
        const QString link = system.user() + QStringLiteral("/link.zip");
        QVERIFY(QFile::link(archive, link));
        arguments = system.privilegedArguments(link);
        break;
    }
    case Attack::RootsOwnFile: {
        // Root's file, with the hash of what it holds: root must not even read it.
        const QString secret = system.user() + QStringLiteral("/secret");
        // Written by this process, so the file is root's.
        QVERIFY(writeFile(secret, system.coreArchive));
        arguments = system.privilegedArguments(secret);
        break;
    }
    case Attack::OtherUsersFile: {
        // Another user's file, with the hash of what it holds: whether it matches is not told.
        const QString theirs = system.user() + QStringLiteral("/theirs");
        QVERIFY(writeFile(theirs, system.coreArchive));
        QVERIFY(own(theirs, userId - 1));
        arguments = system.privilegedArguments(theirs);
        break;
    }
    case Attack::NoKeyFile:
        QVERIFY(QFile::remove(system.keyFile()));
        break;
    case Attack::KeyFileTooLarge:
        // The file keeps its owner and mode; only its size grows.
        QVERIFY(writeFile(system.keyFile(), readFile(system.keyFile()) + QByteArray(70000, '\n')));
        break;
    case Attack::ExtraRootArgument:
        arguments << QStringLiteral("-root") << other.path();
        break;
    case Attack::UndoWithPackage:
        // Placed before -package, so -undo-last comes first and the package arguments follow it.
        arguments.insert(3, QStringLiteral("-undo-last"));
        break;
    case Attack::OtherInstallation: {
        // Another client installation, root's too, that this updater does not lie in.
        const QString elsewhere = other.path() + QStringLiteral("/app");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(writeFile(elsewhere + QStringLiteral("/velk"), "#!/bin/sh\n"));
        QVERIFY(QFile::copy(system.keyFile(), elsewhere + QStringLiteral("/velk-update.pub")));
        // The temporary directory is made accessible to others, so the refusal comes from the
        // updater's location and not from permissions.
        QVERIFY(setMode(other.path(), 0755));
        // Index 2 is the installation named after -root.
        arguments[2] = elsewhere;
        break;
    }
    case Attack::UpdaterWritable:
        // A writable copy of the updater inside the installation runs instead of the hard link.
        program = system.app() + QStringLiteral("/velk-updater-copy");
        QVERIFY(QFile::copy(QStringLiteral(VELK_UPDATER), program));
        // The copy becomes writable by all.
        QVERIFY(setMode(program, 0777));
        break;
    case Attack::FixScriptOfUser:
        QVERIFY(own(system.app() + QStringLiteral("/fix.sh"), userId));
        break;
    case Attack::JournalDirOfUser:
        QVERIFY(QDir().mkpath(system.app() + QStringLiteral("/.velk-update")));
        QVERIFY(own(system.app() + QStringLiteral("/.velk-update"), userId));
        break;
    case Attack::ForeignSignature:
        QVERIFY(
            writeFile(archive + QStringLiteral(".minisig"),
                      system.signature(system.coreArchive, system.core, TestSigner::makeKey())));
        break;
    case Attack::NotRoot: {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) {
            QSKIP("setpriv (util-linux) is needed to run the updater as another user.");
        }
        // setpriv runs the updater as 65534, so it is not root when it starts.
        arguments = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                    arguments;
        program = setpriv;
        break;
    }
    case Attack::PluginPackage:
        // Index 8 is the package type.
        arguments[8] = QStringLiteral("plugin");
        break;
    case Attack::ParentLink:
    case Attack::ParentLinkWithoutOpenat2: {
        const QString through = system.user() + QStringLiteral("/through");
        // "through" is a link to the user's directory, so the package path passes through a linked
        // directory.
        QVERIFY(QFile::link(system.user(), through));
        arguments = system.privilegedArguments(through + QStringLiteral("/core.zip"));
        break;
    }
    case Attack::OlderThanInstalled:
    case Attack::VersionsOfUser:
    case Attack::UnorderableVersion:
    case Attack::OlderWithBlankInName:
    case Attack::UnreadableRecord: {
        // The record as the previous release wrote it, or in its present form.
        QByteArray record = "velk core app 3.0\n";
        PackageRecipe signedAs = system.core;
        if (attack == Attack::UnorderableVersion) {
            signedAs.version = "2.0-beta";
        } else if (attack == Attack::OlderWithBlankInName) {
            signedAs.name = "core x";
            record = "velk-versions 2\nvelk core%20x app 3.0\nvelk core app 1.0\n";
        } else if (attack == Attack::VersionsOfUser) {
            record = "velk core app 1.0\n";
        } else if (attack == Attack::UnreadableRecord) {
            record = "velk-versions 2\nvelk core\n";
        }
        QVERIFY(writeFile(archive + QStringLiteral(".minisig"),
                          system.signature(system.coreArchive, signedAs, system.key)));
        // The arguments match the signature's details, so only the version comparison can refuse.
        arguments = system.privilegedArguments(archive, archive + QStringLiteral(".minisig"),
                                               signedAs, system.coreArchive);
        const QString state = system.app() + QStringLiteral("/.velk-update");
        QVERIFY(QDir().mkpath(state));
        // The state directory itself is root's and 0755, so in the VersionsOfUser row only the
        // record's ownership differs.
        QVERIFY(setMode(state, 0755));
        QVERIFY(writeFile(state + QStringLiteral("/versions"), record));
        if (attack == Attack::VersionsOfUser) {
            QVERIFY(own(state + QStringLiteral("/versions"), userId));
        }
        break;
    }
    }
    // Taken after the row's setup, without the writable copy of the updater, so the comparison
    // checks only what the run itself did.
    Tree before = system.installation();
    before.remove(QStringLiteral("velk-updater-copy"));

    const Reply reply = system.runPrivileged(
        program, arguments, QStringLiteral("C.UTF-8"),
        attack == Attack::ParentLinkWithoutOpenat2 ? withoutOpenat2 : std::function<void()>());
    QCOMPARE(reply.status, statusRefused);
    const QString refusal = reply.field("refused");
    QVERIFY2(refusal.contains(cause), qPrintable(refusal));
    // The cause must appear both in the refused line and on standard error.
    QVERIFY(reply.errors.contains(cause.toUtf8()));
    // A refusal gives no outcome line.
    QVERIFY(reply.field("outcome").isEmpty());
    Tree after = system.installation();
    after.remove(QStringLiteral("velk-updater-copy"));
    QCOMPARE(after, before);
    QVERIFY(system.sandbox.fixRuns().isEmpty());
}

enum class Race {
    NewerRunMeanwhile,
    SuspendKey,
    SuspendSignalInCallersGroup,
    InterruptKey,
    FileSizeLimit,
    ParentSwappedForLink,
    ParentSwappedWithoutOpenat2
};
Q_DECLARE_METATYPE(Race)

void TestPrivileged::holdsAgainstTheCaller_data()
{
    QTest::addColumn<Race>("race");
    QTest::addColumn<QByteArray>("moment"); // where root's run is held while the race is run
    QTest::newRow("record read under the lock: a newer run meanwhile")
        << Race::NewerRunMeanwhile << QByteArray("versions-read");
    QTest::newRow("suspend key of the caller's terminal mid-installation")
        << Race::SuspendKey << QByteArray("change");
    QTest::newRow("suspend signal, started inside the caller's process group")
        << Race::SuspendSignalInCallersGroup << QByteArray("change");
    QTest::newRow("interrupt key of the caller's terminal mid-installation")
        << Race::InterruptKey << QByteArray("change");
    // An empty moment means no pause: the low limit has to hold for the whole run.
    QTest::newRow("file size limit of the caller") << Race::FileSizeLimit << QByteArray();
    QTest::newRow("parent directory swapped for a link to /dev after the check")
        << Race::ParentSwappedForLink << QByteArray("user-file-checked");
    QTest::newRow("the same on a kernel without openat2")
        << Race::ParentSwappedWithoutOpenat2 << QByteArray("user-file-checked");
}

// Root's run, started as a shell starts a job (a process group of its own in the caller's
// session, the job-control signals at their defaults), held at a pause point while the caller
// tries something; whatever the caller does, the run installs what was verified, and the
// record says so.
void TestPrivileged::holdsAgainstTheCaller()
{
    QFETCH(Race, race);
    QFETCH(QByteArray, moment);
    SystemInstallation system;
    QVERIFY(system.prepare());
    QVERIFY(system.placeUserPackage());
    // Copied into the installation, where the privileged mode expects the updater to lie.
    const QString probe = system.app() + QStringLiteral("/velk-privileged-probe");
    QVERIFY(QFile::copy(QStringLiteral(VELK_PRIVILEGED_PROBE), probe));
    QVERIFY(setMode(probe, 0755));
    QString archive = system.user() + QStringLiteral("/core.zip");
    const QString signature = archive + QStringLiteral(".minisig");
    const bool swapped =
        race == Race::ParentSwappedForLink || race == Race::ParentSwappedWithoutOpenat2;
    // The archive becomes pkg/null in a directory of the user's; once pkg is replaced by a link to
    // /dev, the same path names /dev/null.
    if (swapped) {
        // Named like a device in /dev, in a directory of the user's.
        QVERIFY(QDir().mkpath(system.user() + QStringLiteral("/pkg")));
        QVERIFY(own(system.user() + QStringLiteral("/pkg"), userId));
        archive = system.user() + QStringLiteral("/pkg/null");
        QVERIFY(QFile::rename(system.user() + QStringLiteral("/core.zip"), archive));
    }
    Tree expected = system.installation();
    expected[QStringLiteral("lib/libvelkcore.so")] = "core 2";

    QProcess process;
    QProcessEnvironment environment = system.callerEnvironment();
    environment.insert(QStringLiteral("VELK_PROBE_PAUSE_AT"), QString::fromLatin1(moment));
    process.setProcessEnvironment(environment);
    const bool lowFileSizeLimit = race == Race::FileSizeLimit;
    const bool noOpenat2 = race == Race::ParentSwappedWithoutOpenat2;
    const bool ownGroup = race != Race::SuspendSignalInCallersGroup;
    process.setChildProcessModifier([lowFileSizeLimit, noOpenat2, ownGroup] {
        // A process group of its own, as a shell gives a job; the SuspendSignalInCallersGroup row
        // skips this.
        if (ownGroup) {
            ::setpgid(0, 0);
        }
        // Set back to default, so these signals act on the run unless the updater handles them
        // itself.
        for (const int number : {SIGTSTP, SIGTTIN, SIGTTOU, SIGINT}) {
            ::signal(number, SIG_DFL);
        }
        // No core file of the test's own making, should the limit end the run.
        const struct rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (lowFileSizeLimit) {
            // As "ulimit -S -f": lowered for the job, the hard limit left alone.
            const struct rlimit oneByte = {1, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &oneByte);
        }
        if (noOpenat2) {
            withoutOpenat2();
        }
    });
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(probe,
                  system.privilegedArguments(archive, signature, system.core, system.coreArchive));
    QVERIFY(process.waitForStarted());
    // Its process id, and where it was started as a job of its own, its process group.
    const qint64 started = process.processId();
    Reply newer;
    if (!moment.isEmpty()) {
        QByteArray errors;
        QSignalSpy said(&process, &QProcess::readyReadStandardError);
        // Reads standard error until the pause is announced, the process ends, or 60 seconds pass
        // with no output.
        while (!errors.contains("paused " + moment) && finished.isEmpty() && said.wait(60000)) {
            errors += process.readAllStandardError();
        }
        // The run is now held at the moment; without the announcement, the standard error is
        // shown.
        QVERIFY2(errors.contains("paused " + moment), errors.constData());
    }
    switch (race) {
    // A second run, while the first holds the lock after reading the record.
    case Race::NewerRunMeanwhile: {
        // Meanwhile the administrator installs a newer client.
        PackageRecipe three = system.core;
        three.version = "3.0";
        three.files.first().content = "core 3";
        const QString threeArchive = system.user() + QStringLiteral("/core3.zip");
        QVERIFY(three.writeArchive(threeArchive));
        const QByteArray bytes = readFile(threeArchive);
        QVERIFY(writeFile(threeArchive + QStringLiteral(".minisig"),
                          system.signature(bytes, three, system.key)));
        // Owned by the user, as a package from the user's part must be.
        QVERIFY(own(threeArchive, userId) &&
                own(threeArchive + QStringLiteral(".minisig"), userId));
        newer = system.runPrivileged(
            system.updater(),
            system.privilegedArguments(threeArchive, threeArchive + QStringLiteral(".minisig"),
                                       three, bytes));
        break;
    }
    case Race::SuspendKey:
        // What the terminal does with the key: the signal to its foreground process group.
        QCOMPARE(::kill(pid_t(-started), SIGTSTP), 0);
        break;
    case Race::SuspendSignalInCallersGroup:
        // Not a group leader, it leads a session of its own, without a terminal.
        QCOMPARE(::getsid(pid_t(started)), pid_t(started));
        // Sent to the process alone.
        QCOMPARE(::kill(pid_t(started), SIGTSTP), 0);
        break;
    case Race::InterruptKey:
        // The interrupt key's signal, to the group.
        QCOMPARE(::kill(pid_t(-started), SIGINT), 0);
        break;
    case Race::FileSizeLimit:
        break;
    case Race::ParentSwappedForLink:
    case Race::ParentSwappedWithoutOpenat2:
        // The checked directory is moved aside and pkg becomes a link to /dev, after the check has
        // passed.
        QVERIFY(QFile::rename(system.user() + QStringLiteral("/pkg"),
                              system.user() + QStringLiteral("/checked")));
        QVERIFY(QFile::link(QStringLiteral("/dev"), system.user() + QStringLiteral("/pkg")));
        break;
    }
    // The newer run had to be refused while the first held the lock.
    if (race == Race::NewerRunMeanwhile) {
        // Not installed only to be overwritten with the older client and record: refused.
        QCOMPARE(newer.field("refused"), QStringLiteral("Another update of Velk is running."));
        QCOMPARE(newer.status, statusRefused);
    }
    // The probe waits for one byte; writing when there was no pause does nothing harmful.
    process.write("go\n");
    if (finished.isEmpty() && !finished.wait(60000)) {
        ::kill(pid_t(-started), SIGCONT);
        QFAIL("root's run did not go on to its end");
    }
    const Reply reply = SystemInstallation::replyOf(process);
    // On failure, both the parsed status and the process's own exit status are shown, with
    // standard error.
    QVERIFY2(
        reply.status == statusOk,
        qPrintable(QStringLiteral("status %1, exit status %2: %3")
                       .arg(reply.status)
                       .arg(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1)
                       .arg(QString::fromUtf8(reply.errors))));
    QCOMPARE(reply.field("outcome"), QStringLiteral("installed"));
    QCOMPARE(system.installation(), expected);
    // Only 2.0 is recorded: the newer 3.0 was never installed, so the first run's record stands.
    QCOMPARE(readFile(system.app() + QStringLiteral("/.velk-update/versions")),
             QByteArray("velk-versions 2\nvelk core app 2.0\n"));
}

enum class Authentication {
    Given,
    StopDuringAdministrator,
    Cancelled,
    PasswordRefused,
    NoAuthority,
    NoPkexec,
    PrivilegedRefuses,
    Interrupted,
    PluginsOnly
};
Q_DECLARE_METATYPE(Authentication)

void TestPrivileged::wholeRun_data()
{
    QTest::addColumn<Authentication>("authentication");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("history");
    QTest::newRow("password given") << Authentication::Given << statusOk << "installed";
    // The status stays Ok: once the privileged part is on its way, a stop at the user's side does
    // not undo anything.
    QTest::newRow("stop asked while the administrator's part runs")
        << Authentication::StopDuringAdministrator << statusOk << "installed";
    QTest::newRow("password dialog cancelled") << Authentication::Cancelled << statusNotAuthorized
                                               << "not updated, no administrator's password";
    QTest::newRow("password refused") << Authentication::PasswordRefused << statusNotAuthorized
                                      << "not updated, no administrator's password";
    // pkexec exits 127 here as well, but without polkitd on the bus the cause reported is the
    // missing authority.
    QTest::newRow("no polkit authority")
        << Authentication::NoAuthority << statusNeedsAdministrator << QString();
    QTest::newRow("privileged part refuses")
        << Authentication::PrivilegedRefuses << statusRolledBack
        << "not updated, refused by the administrator's part";
    QTest::newRow("no pkexec") << Authentication::NoPkexec << statusNeedsAdministrator << QString();
    QTest::newRow("plug-ins only, no password needed")
        << Authentication::PluginsOnly << statusOk << "installed";
    // A journal left by an interrupted run of root's: the run must stop before downloading
    // anything.
    QTest::newRow("interrupted administrator's run")
        << Authentication::Interrupted << statusNeedsAdministrator << QString();
}

void TestPrivileged::wholeRun()
{
    QFETCH(Authentication, authentication);
    QFETCH(int, status);
    QFETCH(QString, history);
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        QSKIP("setpriv (util-linux) is needed to run the user's part as another user.");
    }
    if (const QString missing = PrivateBus::missingTools(); !missing.isEmpty()) {
        QSKIP(qPrintable(missing));
    }
    SystemInstallation system;
    QVERIFY(system.prepare());
    // The system bus of the user's part, with polkit's authority on it unless it is missing.
    PrivateBus systemBus;
    QString busError;
    QVERIFY2(systemBus.start(&busError), qPrintable(busError));
    // Without polkitd, nothing answers for polkit on this bus.
    if (authentication != Authentication::NoAuthority) {
        QVERIFY2(systemBus.startTemplate(QStringLiteral("polkitd"),
                                         QStringLiteral("org.freedesktop.PolicyKit1"), &busError),
                 qPrintable(busError));
    }

    // What the user's part may run: the client script's tools, and pkexec or its stand-in.
    const Pkexec kind = authentication == Authentication::Given ||
                                authentication == Authentication::PrivilegedRefuses ||
                                authentication == Authentication::Interrupted
                            ? Pkexec::Standin
                        : authentication == Authentication::Cancelled ? Pkexec::Dismissed
                        : authentication == Authentication::PasswordRefused ||
                                authentication == Authentication::NoAuthority
                            ? Pkexec::Refused
                            : Pkexec::None;
    const QString tools = makeUserTools(system, kind);
    QVERIFY(!tools.isEmpty());
    const QString pkexec = tools + QStringLiteral("/pkexec");
    if (authentication == Authentication::StopDuringAdministrator) {
        // SIGTERM to the user's updater (a logout) once the privileged part is on its way:
        // the client is then updated for good, and the plug-ins must stay updated too.
        const QString standin = system.user() + QStringLiteral("/standin");
        QVERIFY(QFile::copy(QStringLiteral(VELK_STANDIN_PKEXEC), standin));
        QVERIFY(setMode(standin, 04755));
        QVERIFY(writeFile(pkexec,
                          "#!/bin/sh\nkill -TERM $PPID\nexec " + standin.toUtf8() + " \"$@\"\n"));
        QVERIFY(setMode(pkexec, 0755));
    }
    if (authentication == Authentication::PrivilegedRefuses) {
        // Owned by the user, the key file makes the privileged part refuse.
        QVERIFY(own(system.keyFile(), userId));
    }
    if (authentication == Authentication::Interrupted) {
        interruptRootRun(system);
        QVERIFY(!QTest::currentTestFailed());
    }

    if (authentication == Authentication::Given) {
        // A client package mostly made of what is installed, so that fetching it in parts
        // would pay.
        QByteArray unchanged(256 * 1024, Qt::Uninitialized);
        // A seed of 7 gives the same 256 KiB each run, written as 65536 32-bit values.
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(unchanged.data()),
                                      unchanged.size() / 4);
        system.sandbox.writeAppFile(QStringLiteral("share/sounds.bin"), unchanged);
        // The same bytes are both installed and packed, so most of the client package is already
        // on disk.
        system.core.add("share", "sounds.bin", unchanged);
    }
    UpdateTestServer updateServer;
    HttpTestServer http;
    QVERIFY(updateServer.startServer());
    QVERIFY(http.listen());
    // With a password given, the files come from the reference server, which honours ranges,
    // with signed entry indexes beside them: the plug-in may be assembled from its entries,
    // but the privileged part takes only a package its publisher signed, so the client's
    // package must come whole.
    QTemporaryDir repo;
    QList<RepositoryComponent> listed;
    for (PackageRecipe* package : {&system.core, &system.emoticons}) {
        // For each package: the archive, its signature, an entry index and the index's signature,
        // in the repository and, for the archive and signature, on the plain HTTP server.
        const QString archive = repo.path() + package->linkPath();
        QVERIFY(package->writeArchive(archive));
        const QByteArray bytes = readFile(archive);
        const QByteArray signature = system.signature(bytes, *package, system.key);
        http.setFile(package->linkPath(), bytes);
        http.setFile(package->linkPath() + QStringLiteral(".minisig"), signature);
        QVERIFY(writeFile(archive + QStringLiteral(".minisig"), signature));
        IndexBuilder::Options o;
        o.archive = archive;
        o.sourceDir = repo.path();
        o.project = QString::fromUtf8(package->project);
        o.name = QString::fromUtf8(package->name);
        o.type = QString::fromUtf8(package->type);
        o.version = QString::fromUtf8(package->version);
        IndexBuilder::Summary summary;
        QString error;
        QVERIFY2(IndexBuilder::build(o, &summary, &error), qPrintable(error));
        const QByteArray text = readFile(IndexBuilder::indexPathFor(archive));
        EntryIndex index;
        QVERIFY2(EntryIndex::parse(text, &index, &error), qPrintable(error));
        // The index is signed with its own trusted comment, as the reference server serves it.
        QVERIFY(writeFile(IndexBuilder::indexPathFor(archive) + QStringLiteral(".minisig"),
                          TestSigner::sign(system.key, text, index.trustedComment())));
        RepositoryComponent component;
        component.project = o.project;
        component.name = o.name;
        component.type = o.type;
        component.version = o.version;
        // The package path without its leading slash, relative to the repository.
        component.package = package->linkPath().mid(1);
        listed.append(component);
    }
    UpdateServer reference(repo.path(), listed);
    QString listenError;
    QVERIFY2(reference.listen(UpdateServer::Settings(), &listenError), qPrintable(listenError));
    // Only the Given row downloads from the reference server; the others use the plain HTTP
    // server.
    const QString base = authentication == Authentication::Given
                             ? QStringLiteral("http://127.0.0.1:%1").arg(reference.httpPort())
                             : http.url(QString());
    // The plug-ins-only row offers no client, so no administrator is needed.
    updateServer.setAnswer(authentication == Authentication::PluginsOnly
                               ? updateAnswer({system.emoticons}, base)
                               : updateAnswer({system.emoticons, system.core}, base));
    const Tree appBefore = system.installation();
    const Tree pluginsBefore = Sandbox::snapshot(system.sandbox.pluginDir());

    const Reply reply = runAsUser(system, tools, systemBus.address(),
                                  {QStringLiteral("-headless"), QStringLiteral("-server"),
                                   QStringLiteral("127.0.0.1:%1").arg(updateServer.port()),
                                   QStringLiteral("-root"), system.app()});
    const QByteArray& errors = reply.errors;
    QVERIFY2(reply.status == status, errors.constData());

    const QString historyDir = system.sandbox.homeDir() + QStringLiteral("/state/velk-updater");
    const QStringList recorded = RunHistory(historyDir).lines();
    Tree app = system.installation();
    // A lock file the run may leave behind is not part of what was installed.
    app.remove(QStringLiteral(".velk-update/lock"));
    if (authentication == Authentication::PluginsOnly) {
        QCOMPARE(app, appBefore);
        QCOMPARE(readFile(system.sandbox.pluginDir() + QStringLiteral("/classic/smile.png")),
                 QByteArray("smile 2"));
    } else if (authentication == Authentication::Given ||
               authentication == Authentication::StopDuringAdministrator) {
        Tree expected = appBefore;
        expected[QStringLiteral("lib/libvelkcore.so")] = "core 2";
        QCOMPARE(app, expected);
        QCOMPARE(readFile(system.sandbox.pluginDir() + QStringLiteral("/classic/smile.png")),
                 QByteArray("smile 2"));
        // The fix script ran exactly once, by root's part, for the installation.
        QCOMPARE(system.sandbox.fixRuns(), QStringList{system.app()});
        // The user was told before the download that the client needs the administrator.
        QVERIFY(errors.contains("updating it needs an administrator's password"));
    }
    if (authentication == Authentication::Given) {
        // One bar over both parts: the plug-in fills the first half, the client the rest.
        QList<int> progress;
        static const QRegularExpression step(QStringLiteral("^Install: (\\d+)%$"));
        for (const QByteArray& line : errors.split('\n')) {
            const QRegularExpressionMatch match = step.match(QString::fromUtf8(line));
            if (match.hasMatch()) {
                progress << match.captured(1).toInt();
            }
        }
        // Not even tried in parts: the privileged part would refuse what was assembled.
        static const QRegularExpression assembled(QStringLiteral("^core: .* fetched$"),
                                                  QRegularExpression::MultilineOption);
        // Neither an assembled core nor a notice that it is downloaded whole: the client is never
        // fetched in parts.
        QVERIFY2(!QString::fromUtf8(errors).contains(assembled) &&
                     !errors.contains("core is downloaded whole"),
                 errors.constData());
        // The progress passes 50 %, ends at 100 % and never goes back.
        QVERIFY2(progress.contains(50) && progress.last() == 100 &&
                     std::is_sorted(progress.cbegin(), progress.cend()),
                 errors.constData());
        // The plug-ins stay the user's own.
        QFileInfo plugin(system.sandbox.pluginDir() + QStringLiteral("/classic/smile.png"));
        // The plug-ins were installed by the user's part and stay owned by 65534.
        QCOMPARE(plugin.ownerId(), uint(userId));
    }
    // For every other row, nothing changed anywhere and no fix script ran.
    if (authentication != Authentication::Given &&
        authentication != Authentication::StopDuringAdministrator &&
        authentication != Authentication::PluginsOnly) {
        QCOMPARE(app, appBefore);
        QCOMPARE(Sandbox::snapshot(system.sandbox.pluginDir()), pluginsBefore);
        QVERIFY(system.sandbox.fixRuns().isEmpty());
    }
    // A refusal may be mended and tried again; a cancelled password dialog was an answer.
    QCOMPARE(errors.contains("[Abort/Retry]"), authentication == Authentication::PrivilegedRefuses);
    // Which it was, said once.
    const QByteArray told =
        authentication == Authentication::Cancelled         ? "password dialog was cancelled"
        : authentication == Authentication::PasswordRefused ? "password was refused"
        : authentication == Authentication::NoAuthority
            ? "polkit's authority does not answer on the system bus"
            : QByteArray();
    if (!told.isEmpty()) {
        // Each cause is told exactly once.
        QVERIFY2(errors.count(told) == 1, errors.constData());
    }
    if (authentication == Authentication::PrivilegedRefuses) {
        // The user learns why, in the privileged part's words.
        QVERIFY2(errors.contains("refused to install: The publisher key file cannot be trusted"),
                 errors.constData());
    }
    // No history, a message naming what was missing, and no download at all.
    if (history.isEmpty()) {
        QVERIFY(recorded.isEmpty());
        QVERIFY2(errors.contains(authentication == Authentication::NoPkexec ? "pkexec"
                                 : authentication == Authentication::NoAuthority
                                     ? "polkit"
                                     : "must be finished by an administrator"),
                 errors.constData());
        // Nothing was downloaded.
        QVERIFY(http.targets(QStringLiteral("GET")).isEmpty());
    } else {
        // One run: a line per component, each with the run's outcome.
        const QString record = recorded.join(QLatin1Char('\n'));
        const bool both = authentication != Authentication::PluginsOnly;
        // One line per component offered: two when the client was offered too, one for plug-ins
        // only.
        QCOMPARE(recorded.size(), both ? 2 : 1);
        QVERIFY2(recorded.first().contains(history) && recorded.last().contains(history) &&
                     record.contains(QStringLiteral("core")) == both &&
                     record.contains(QStringLiteral("emoticons")),
                 qPrintable(record));
    }
}

enum class UndoCase { Given, Cancelled, PasswordRefused, NoAuthority, NothingKept, CopyMissing,
                      CopyNotRoots };
Q_DECLARE_METATYPE(UndoCase)

void TestPrivileged::undoThroughAdministrator_data()
{
    QTest::addColumn<UndoCase>("undo");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("told");
    QTest::newRow("password given")
        << UndoCase::Given << statusOk << QByteArray("core 1.0 is back in place of 2.0");
    QTest::newRow("password dialog cancelled")
        << UndoCase::Cancelled << statusNotAuthorized << QByteArray("password dialog was cancelled");
    QTest::newRow("password refused")
        << UndoCase::PasswordRefused << statusNotAuthorized << QByteArray("password was refused");
    QTest::newRow("no polkit authority")
        << UndoCase::NoAuthority << statusNeedsAdministrator
        << QByteArray("polkit's authority does not answer on the system bus");
    // A plain failure, status 1: root's part refused after it was run.
    QTest::newRow("nothing kept")
        << UndoCase::NothingKept << 1 << QByteArray("refused to undo the last update: No earlier");
    QTest::newRow("a kept copy is missing")
        << UndoCase::CopyMissing << 1 << QByteArray("cannot be undone: the kept copy");
    QTest::newRow("a kept copy is the user's")
        << UndoCase::CopyNotRoots << 1
        << QByteArray("cannot be trusted: %1 belongs to user 65534, not to root");
}

// The user's --undo-last on an installation of root's: root's side, through pkexec, puts back
// what it kept itself of its last installation; the user's updater records the skip and the
// history. Anything short of that changes nothing.
void TestPrivileged::undoThroughAdministrator()
{
    QFETCH(UndoCase, undo);
    QFETCH(int, status);
    QFETCH(QByteArray, told);
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
        QSKIP("setpriv (util-linux) is needed to run the user's part as another user.");
    }
    if (const QString missing = PrivateBus::missingTools(); !missing.isEmpty()) {
        QSKIP(qPrintable(missing));
    }
    SystemInstallation system;
    QVERIFY(system.prepare());
    QVERIFY(system.placeUserPackage());
    // The files without the state directory, so that installs and undos are compared on what they
    // put in place.
    const auto files = [&system] {
        Tree tree = system.installation();
        for (auto it = tree.begin(); it != tree.end();) {
            it = it.key().startsWith(QLatin1String(".velk-update")) ? tree.erase(it) : std::next(it);
        }
        return tree;
    };
    // Root installs core 2.0 over the 1.0 it recorded, and keeps 1.0.
    const QString state = system.app() + QStringLiteral("/.velk-update");
    const QString versions = state + QStringLiteral("/versions");
    QVERIFY(QDir().mkpath(state));
    // The record holds 1.0, so the install of 2.0 keeps 1.0 as the previous release.
    QVERIFY(writeFile(versions, "velk-versions 2\nvelk core app 1.0\n"));
    const Tree oldFiles = files();
    const Reply installed = system.runPrivileged(
        system.updater(), system.privilegedArguments(system.user() + QStringLiteral("/core.zip")));
    QVERIFY2(installed.status == statusOk, installed.errors.constData());
    const Tree newFiles = files();
    QVERIFY(newFiles != oldFiles);
    const QString kept = state + QStringLiteral("/previous");
    QString keptCopy;
    // Any file under previous other than its record; when there are several, the last one found is
    // used.
    for (QDirIterator it(kept, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        if (QFileInfo(path).fileName() != QLatin1String("record")) {
            keptCopy = path;
        }
    }
    QVERIFY(!keptCopy.isEmpty());
    if (undo == UndoCase::NothingKept) {
        QVERIFY(QDir(kept).removeRecursively());
    } else if (undo == UndoCase::CopyMissing) {
        QVERIFY(QFile::remove(keptCopy));
    } else if (undo == UndoCase::CopyNotRoots) {
        QVERIFY(own(keptCopy, userId));
        // The expected message now names the kept copy's path.
        told = QString::fromUtf8(told).arg(keptCopy).toUtf8();
    }

    PrivateBus systemBus;
    QString busError;
    QVERIFY2(systemBus.start(&busError), qPrintable(busError));
    if (undo != UndoCase::NoAuthority) {
        QVERIFY2(systemBus.startTemplate(QStringLiteral("polkitd"),
                                         QStringLiteral("org.freedesktop.PolicyKit1"), &busError),
                 qPrintable(busError));
    }
    const Pkexec pkexec = undo == UndoCase::Cancelled ? Pkexec::Dismissed
                          : undo == UndoCase::PasswordRefused || undo == UndoCase::NoAuthority
                              ? Pkexec::Refused
                              : Pkexec::Standin;
    const QString tools = makeUserTools(system, pkexec);
    QVERIFY(!tools.isEmpty());
    // Taken after the install, so only a fix run caused by the undo can add to it.
    const QStringList fixRuns = system.sandbox.fixRuns();
    const Reply reply =
        runAsUser(system, tools, systemBus.address(),
                  {QStringLiteral("-headless"), QStringLiteral("--undo-last"),
                   QStringLiteral("-root"), system.app()});
    QVERIFY2(reply.status == status, reply.errors.constData());
    // Told once; a refusal of root's is on its own standard error as well.
    const bool askedNobody = undo == UndoCase::Cancelled || undo == UndoCase::PasswordRefused ||
                             undo == UndoCase::NoAuthority;
    // The three cases where nobody was asked must name the cause exactly once; root's refusals may
    // repeat it.
    QVERIFY2(askedNobody ? reply.errors.count(told) == 1 : reply.errors.contains(told),
             reply.errors.constData());

    const QString userState = system.sandbox.homeDir() + QStringLiteral("/state/velk-updater");
    const QStringList recorded = RunHistory(userState).lines();
    const QVector<OfferChoices::Choice> choices = OfferChoices(userState, system.app()).load();
    if (undo == UndoCase::Given) {
        // The files and the record are back at 1.0; the kept copy was used up, so no record of it
        // remains.
        QCOMPARE(files(), oldFiles);
        QCOMPARE(readFile(versions), QByteArray("velk-versions 2\nvelk core app 1.0\n"));
        QVERIFY(!QFileInfo::exists(kept + QStringLiteral("/record")));
        QCOMPARE(system.sandbox.fixRuns(), fixRuns + QStringList{system.app()});
        // The restored core is root's again.
        QCOMPARE(QFileInfo(system.app() + QStringLiteral("/lib/libvelkcore.so")).ownerId(), 0u);
        QCOMPARE(recorded.size(), 1);
        QVERIFY2(recorded.first().contains(QStringLiteral("core  2.0 -> 1.0  undone")),
                 qPrintable(recorded.first()));
        // The skip is the user's, in the user's state: 2.0 is not offered again.
        QCOMPARE(choices.size(), 1);
        QCOMPARE(choices.first().name, QByteArray("core"));
        QCOMPARE(choices.first().version, QByteArray("2.0"));
        // An invalid until means 2.0 is skipped with no end date.
        QVERIFY(!choices.first().until.isValid());
        return;
    }
    // Anything short of a given password leaves 2.0, its record, the fix runs and the user's
    // choices as they were.
    QCOMPARE(files(), newFiles);
    QCOMPARE(readFile(versions), QByteArray("velk-versions 2\nvelk core app 2.0\n"));
    QCOMPARE(system.sandbox.fixRuns(), fixRuns);
    QVERIFY(choices.isEmpty());
    // The kept record remains unless the row removed the whole kept directory.
    QCOMPARE(QFileInfo::exists(kept + QStringLiteral("/record")), undo != UndoCase::NothingKept);
    // Root named what it would have taken back before it found the copy missing.
    if (undo == UndoCase::CopyMissing) {
        // Only a missing copy leaves a history line, naming the undo it refused.
        QCOMPARE(recorded.size(), 1);
        QVERIFY2(recorded.first().contains(QStringLiteral("undo refused, nothing changed")),
                 qPrintable(recorded.first()));
    } else {
        QVERIFY2(recorded.isEmpty(), qPrintable(recorded.join(QLatin1Char('\n'))));
    }
}

QTEST_GUILESS_MAIN(TestPrivileged)
#include "tst_privileged.moc"
