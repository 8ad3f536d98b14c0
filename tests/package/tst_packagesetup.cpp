/*
 * Checks what VelkUpdatePackage settles when built from an Update and a RunEnvironment: the target
 * directory it reports, the permissions it copies, whether it is refused, and the one message a
 * refusal shows. App packages take their target from the first -root argument and are refused
 * unless that directory holds velk. Plug-in packages go below an absolute home, and other types
 * get no target. A refused package's install must leave the work directory, the target and the
 * prompts as they were.
 */
#include "packagefixture.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

// Placeholders in the argument rows: @APP the sandbox's client installation (holds "velk"),
// @EMPTY a directory without "velk", @REL the client installation relative to the current
// directory, which the test sets to the sandbox's root.
class TestPackageSetup : public QObject
{
    Q_OBJECT

private slots:
    void appTarget_data();
    void appTarget();
    void otherTypes_data();
    void otherTypes();
    void archiveStem_data();
    void archiveStem();
    void refusedPackageInstallsNothing();
};

// Each row gives the updater's arguments, whether the package is refused, and the target it must
// still report; when -root is missing, last or empty the expected target falls back to @APP, while
// a named directory without velk is reported as given, trailing slash included.
void TestPackageSetup::appTarget_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("expectedTarget");

    const QString prog = QStringLiteral("/somewhere/velk-updater");
    QTest::newRow("-root") << QStringList{prog, "-q", "-root", "@APP"} << false << "@APP";
    QTest::newRow("-root with trailing slash")
        << QStringList{prog, "-root", "@APP/"} << false << "@APP/";
    // Only the first -root is read: here the second names a directory without velk and is ignored,
    // and the next row shows that a bad first one is not rescued by a good second.
    QTest::newRow("-root twice, first counts")
        << QStringList{prog, "-root", "@APP", "-root", "@EMPTY"} << false << "@APP";
    QTest::newRow("-root twice, first lacks velk")
        << QStringList{prog, "-root", "@EMPTY", "-root", "@APP"} << true << "@EMPTY";
    QTest::newRow("-root last") << QStringList{prog, "-root"} << true << "@APP";
    QTest::newRow("no -root, velk beside the updater") << QStringList{prog, "-q"} << true << "@APP";
    QTest::newRow("-root without velk") << QStringList{prog, "-root", "@EMPTY"} << true << "@EMPTY";
    QTest::newRow("-root empty") << QStringList{prog, "-root", ""} << true << "@APP";
    // @REL becomes ./app/../app, which the test expects to resolve to @APP only because the
    // current directory is the sandbox root while the package is built.
    QTest::newRow("relative -root is made absolute")
        << QStringList{prog, "-root", "@REL"} << false << "@APP";
}

void TestPackageSetup::appTarget()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, refused);
    QFETCH(QString, expectedTarget);

    PackageFixture f;
    const QString empty = f.sandbox.root() + QStringLiteral("/empty");
    QVERIFY(QDir().mkpath(empty));
    // Owner rwx plus group r-x and nothing for others, so the checks below can tell that the
    // package copied the directory's real mode rather than a default one.
    QVERIFY(QFile::setPermissions(f.target(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadGroup |
                                                  QFile::ExeGroup));
    auto fill = [&](QString s) {
        s.replace(QLatin1String("@APP"), f.target());
        s.replace(QLatin1String("@EMPTY"), empty);
        s.replace(QLatin1String("@REL"), QStringLiteral("./app/../app"));
        return s;
    };
    RunEnvironment env = f.environment();
    // Only the row's arguments count, with placeholders filled in; installationDir is then
    // recomputed from them so it agrees with this row rather than with the fixture's defaults.
    env.arguments.clear();
    for (const QString& a : std::as_const(arguments)) {
        env.arguments << fill(a);
    }
    env.installationDir = RunEnvironment::installationDirIn(env.arguments);

    Update update = PackageFixture::makeUpdate();
    // The current directory is switched only around the constructor, so a relative -root is
    // resolved there; it is put back at once so later checks and rows are unaffected.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(f.sandbox.root()));
    VelkUpdatePackage package(&update, env);
    QVERIFY(QDir::setCurrent(before));

    QCOMPARE(package.isRefused(), refused);
    QCOMPARE(package.getTargetDir(), fill(expectedTarget));
    QCOMPARE(package.getName(), QStringLiteral("core"));
    if (refused) {
        QCOMPARE(f.prompt.entries.size(), 1);
        QCOMPARE(f.prompt.entries.at(0).kind, UserPrompt::Kind::Critical);
        QCOMPARE(f.prompt.entries.at(0).title, QStringLiteral("Update"));
        // The box says why, and the set-up leaves ending the run to the run.
        QVERIFY(f.prompt.entries.at(0).text.startsWith(QStringLiteral("Cannot run update!\n")));
        // The reason follows the raw arguments: with -root present, not last and no empty
        // argument, the box says no program velk, otherwise without -root; so -root, @EMPTY,
        // -root, @APP gives no program velk, while a lone trailing -root or an empty value gives
        // without -root.
        QVERIFY(f.prompt.entries.at(0).text.contains(arguments.contains("-root") &&
                                                             arguments.last() != "-root" &&
                                                             !arguments.contains(QString())
                                                         ? QStringLiteral("no program velk")
                                                         : QStringLiteral("without -root")));
        // A refusal shows its box but asks for no quit, and it carries no permissions.
        QCOMPARE(f.quitRequests, 0);
        QCOMPARE(package.getPermissions(), QFile::Permissions());
    } else {
        QVERIFY(f.prompt.entries.isEmpty());
        QCOMPARE(f.quitRequests, 0);
        // An accepted package takes the target's permissions, checked by the group execute bit
        // being set and other-read being unset, as made above.
        QCOMPARE(package.getPermissions(), QFileInfo(f.target()).permissions());
        QVERIFY(package.getPermissions() & QFile::ExeGroup);
        QVERIFY(!(package.getPermissions() & QFile::ReadOther));
    }
}

// Rows give the package type, whether the plug-in directory exists beforehand, whether a plug-in
// target is expected, and the home value; types are matched case-sensitively, so App and PLUGIN
// count as unknown, and an unset or relative home refuses a plug-in.
void TestPackageSetup::otherTypes_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<bool>("makePluginDir");
    QTest::addColumn<bool>("pluginTarget");
    QTest::addColumn<QString>("home"); // @HOME: the sandbox's

    QTest::newRow("plugin") << QByteArray("plugin") << true << true << "@HOME";
    QTest::newRow("plugin, directory not made yet")
        << QByteArray("plugin") << false << true << "@HOME";
    QTest::newRow("plugin, HOME unset") << QByteArray("plugin") << false << false << "";
    QTest::newRow("plugin, HOME relative") << QByteArray("plugin") << false << false << "home";
    QTest::newRow("App in another case") << QByteArray("App") << true << false << "@HOME";
    QTest::newRow("PLUGIN in another case") << QByteArray("PLUGIN") << true << false << "@HOME";
    QTest::newRow("unknown type") << QByteArray("theme") << true << false << "@HOME";
}

void TestPackageSetup::otherTypes()
{
    QFETCH(QByteArray, type);
    QFETCH(bool, makePluginDir);
    QFETCH(bool, pluginTarget);
    QFETCH(QString, home);

    PackageFixture f;
    if (makePluginDir) {
        QVERIFY(QDir().mkpath(f.sandbox.pluginDir()));
    }
    // Neither a plug-in nor an unknown type looks at -root.
    RunEnvironment env = f.environment();
    // Arguments without -root and an empty installation directory, which would refuse an app
    // package, show that these types decide without them.
    env.arguments = QStringList{QStringLiteral("/somewhere/velk-updater")};
    env.installationDir.clear();
    env.homePath = home == QLatin1String("@HOME") ? f.sandbox.homeDir() : home;
    Update update = PackageFixture::makeUpdate("core", type.toStdString());
    VelkUpdatePackage package(&update, env);

    // Only a plug-in package is installed without -root, and only below an absolute home;
    // a type that is not known is refused (told when it is to be installed).
    QCOMPARE(package.isRefused(), !pluginTarget);
    QString reason;
    // The static check gives the same verdict without a package object, and after both it and the
    // constructor only one message is expected.
    QCOMPARE(VelkUpdatePackage::checkSetUp(update, env, &reason), pluginTarget);
    QCOMPARE(f.quitRequests, 0);
    if (type == "plugin" && !pluginTarget) {
        QCOMPARE(f.prompt.texts().size(), 1);
        QVERIFY(f.prompt.texts().at(0).contains(QStringLiteral("HOME")));
        // An unset home must not lead to a .Velk directory at the file-system root.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/.Velk")));
        return;
    }
    QVERIFY(f.prompt.entries.isEmpty());
    if (pluginTarget) {
        QCOMPARE(package.getTargetDir(), f.sandbox.homeDir() + QStringLiteral("/.Velk/plugins/"));
        // Permissions are copied from the plug-in directory when it exists and are left empty
        // otherwise; building the package never creates that directory.
        QCOMPARE(package.getPermissions(), makePluginDir
                                               ? QFileInfo(f.sandbox.pluginDir()).permissions()
                                               : QFile::Permissions());
        QVERIFY(QFileInfo::exists(f.sandbox.pluginDir()) == makePluginDir);
    } else {
        QVERIFY(package.getTargetDir().isEmpty());
        QCOMPARE(package.getPermissions(), QFile::Permissions());
    }
}

// The stem is the link's decoded path with its last four characters cut: /pkg/core.zip gives
// /pkg/core, and port, query and fragment play no part. %20 becomes a space, and a path of exactly
// four characters such as /a.z, or no path at all, gives an empty stem.
void TestPackageSetup::archiveStem_data()
{
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<QString>("stem");

    QTest::newRow("nested") << QByteArray("http://h.invalid/pkg/core.zip") << "/pkg/core";
    QTest::newRow("query and fragment dropped")
        << QByteArray("http://h.invalid:8080/pkg/core.zip?v=2#top") << "/pkg/core";
    QTest::newRow("decoded") << QByteArray("http://h.invalid/my%20pkg.zip") << "/my pkg";
    QTest::newRow("four characters") << QByteArray("http://h.invalid/a.z") << "";
    QTest::newRow("no path") << QByteArray("http://h.invalid") << "";
}

void TestPackageSetup::archiveStem()
{
    QFETCH(QByteArray, link);
    QFETCH(QString, stem);

    PackageFixture f;
    Update update = PackageFixture::makeUpdate("core", "app", link.toStdString());
    VelkUpdatePackage package(&update, f.environment());
    QCOMPARE(package.getArchiveStem(), stem);
}

void TestPackageSetup::refusedPackageInstallsNothing()
{
    PackageFixture f;
    Update update = PackageFixture::makeUpdate();
    ZipBuilder zip;
    zip.addFile("core.xml",
                PackageFixture::manifest(PackageFixture::fileElement("new.txt", "", "add")));
    zip.addFile("new.txt", "new");
    QVERIFY(f.writeArchive(update, zip));
    const auto workBefore = Sandbox::snapshot(f.workDir());
    const auto targetBefore = f.targetFiles();

    RunEnvironment env = f.environment();
    // A trailing -root refuses the package at construction, as in appTarget; install must then
    // fail with no second message, error text or file list, leave no core directory in the work
    // directory, and still allow an unwind that succeeds.
    env.arguments = QStringList{QStringLiteral("/somewhere/velk-updater"), QStringLiteral("-root")};
    env.installationDir = RunEnvironment::installationDirIn(env.arguments);
    VelkUpdatePackage package(&update, env);
    QVERIFY(package.isRefused());
    QCOMPARE(f.prompt.entries.size(), 1);

    QString errorText;
    QStringList fileList;
    QVERIFY(!package.install(f.workDir(), errorText, fileList));
    QCOMPARE(f.prompt.entries.size(), 1); // no second message
    QVERIFY(fileList.isEmpty());
    QVERIFY(errorText.isEmpty());
    QCOMPARE(Sandbox::snapshot(f.workDir()), workBefore);
    QCOMPARE(f.targetFiles(), targetBefore);
    QVERIFY(!QFileInfo::exists(f.workDir() + QStringLiteral("/core")));
    QVERIFY(package.unwind(f.workDir()));
}

QTEST_GUILESS_MAIN(TestPackageSetup)
#include "tst_packagesetup.moc"
