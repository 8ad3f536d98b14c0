/*
 * Tests velk-mkpackage both through PackageBuilder directly and as the VELK_MKPACKAGE program run
 * with QProcess. Release trees are written from Tree maps of relative path to bytes and compared
 * with Sandbox::snapshot, so each test states its expected files as data. The signing tests use
 * the minisign program for keys and skip when it is not installed, though the usage errors checked
 * first run without it. Packages and their .minisig, .index and .patch files are read back through
 * the updater's own PublisherKeys, PackageVerifier, EntryIndex and EntryIndexVerifier, or
 * installed with VelkUpdatePackage.
 */
#include "entryindex.h"
#include "packagebuilder.h"
#include "packagepaths.h"
#include "packageverifier.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "update.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Tree = QMap<QString, QByteArray>;

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A missing or unreadable file reads as empty, so a later comparison fails rather than the
    // helper.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeTree(const QString& root, const Tree& files)
{
    // Parent directories are made for each path, so keys such as "a/b/c.txt" need no separate
    // directory entries.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
        f.write(it.value());
    }
}

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // Seeding with size makes the bytes depend on size alone: both randomBytes(5000) calls give
    // the same data, which keeps unchanged.dat identical in v1 and v2, while 70000 and 90001 bytes
    // give different libraries.
    QRandomGenerator generator(size);
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>(generator.bounded(256));
    }
    return data;
}

Tree merged(Tree base, const Tree& over)
{
    for (auto it = over.cbegin(); it != over.cend(); ++it) {
        // On a key present in both maps the value from over wins; base is a copy, so the caller's
        // map is untouched.
        base.insert(it.key(), it.value());
    }
    return base;
}

} // namespace

class TestMkPackage : public QObject
{
    Q_OBJECT
private slots:
    void installsExactlyTheNewRelease_data();
    void installsExactlyTheNewRelease();
    void refusesBadInput_data();
    void refusesBadInput();
    void commandLineReportsErrors();
    void signsWithMinisign();
    void signsWithOnePassword();
    void writesIndexAndPatchesBesideThePackage();
    void signsNamesInAnyScript_data();
    void signsNamesInAnyScript();
};

void TestMkPackage::installsExactlyTheNewRelease_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("archivePath");
    QTest::addColumn<bool>("withPrevious");
    QTest::addColumn<int>("level");
    // Columns: the component type, the archive's path on the server, whether version 1 is
    // installed first, and the compression level, where 0 means stored.
    QTest::newRow("app replacing a release") << "app"
                                             << "core.zip" << true << 6;
    QTest::newRow("app served from a subdirectory, stored") << "app"
                                                            << "dist/core-2.0.zip" << true << 0;
    QTest::newRow("plugin, first install") << "plugin"
                                           << "smileys.zip" << false << 9;
}

// The whole chain a publisher relies on: the package velk-mkpackage writes, installed by
// the updater's own installer, turns version 1 into exactly version 2.
void TestMkPackage::installsExactlyTheNewRelease()
{
    QFETCH(QString, type);
    QFETCH(QString, archivePath);
    QFETCH(bool, withPrevious);
    QFETCH(int, level);

    // v1 holds a file that v2 drops (share/old/gone.txt) and a file, data, that v2 replaces with a
    // directory of the same name.
    const Tree v1{{"readme.txt", "version 1\n"},
                  {"lib/libvelk.so", randomBytes(70000)},
                  {"share/old/gone.txt", "removed in 2\n"},
                  {"unchanged.dat", randomBytes(5000)},
                  {"data", "a file that becomes a directory\n"}};
    // v2 adds names that need escaping in XML, a UTF-8 name and an empty file, and each must
    // arrive byte for byte.
    const Tree v2{{"readme.txt", "version 2, longer than before\n"},
                  {"lib/libvelk.so", randomBytes(90001)},
                  {"unchanged.dat", randomBytes(5000)},
                  {"data/inside.txt", "now data is a directory\n"},
                  {"new dir/with space & <xml> 'chars'.txt", "escaped in the manifest\n"},
                  {QString::fromUtf8("ikony/żółw/zażółć.png"), "a name in UTF-8\n"},
                  {"bin/run.sh", "#!/bin/sh\n"},
                  {"empty.txt", ""}};

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString v1Dir = scratch.filePath("v1");
    const QString v2Dir = scratch.filePath("v2");
    writeTree(v1Dir, v1);
    writeTree(v2Dir, v2);
    // The archive records each file's mode; a new file gets it, less group and other write.
    QVERIFY(QFile::setPermissions(v2Dir + "/bin/run.sh", QFile::ReadOwner | QFile::WriteOwner |
                                                             QFile::ExeOwner | QFile::ReadGroup |
                                                             QFile::WriteGroup | QFile::ExeGroup |
                                                             QFile::ReadOther | QFile::ExeOther));

    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    const QString target = type == "app" ? sandbox.appDir() : sandbox.pluginDir();
    QDir().mkpath(target);
    // Taken before v1 is written, so it holds only the sandbox's own files, which the final check
    // expects to survive the install.
    const Tree own = Sandbox::snapshot(target); // velk, fix.sh: not part of the release
    if (withPrevious) {
        writeTree(target, v1);
    }

    const QString workDir = scratch.filePath("work");
    QVERIFY(QDir().mkpath(workDir));
    const QString link = "http://127.0.0.1:8080/" + archivePath;
    QString archive;
    // The archive goes where PackagePaths puts it for this link under workDir, and install is
    // later given the same workDir, so the builder's output and the installer's lookup meet.
    QVERIFY(PackagePaths::archivePath(workDir, link, 0, &archive));
    QVERIFY(QDir().mkpath(QFileInfo(archive).absolutePath()));

    PackageBuilder::Options options;
    options.project = "velk";
    options.name = type == "app" ? "core" : "smileys";
    options.type = type;
    options.sourceDir = v2Dir;
    options.previousDir = withPrevious ? v1Dir : QString();
    options.outputPath = archive;
    options.archivePath = archivePath;
    options.level = level;
    PackageBuilder::Summary summary;
    QString error;
    QVERIFY2(PackageBuilder::build(options, &summary, &error), qPrintable(error));
    // Every one of the 8 files of v2 counts as added, unchanged.dat included, even when a previous
    // release is given.
    QCOMPARE(summary.added.size(), v2.size());
    QCOMPARE(summary.removed,
             withPrevious ? QStringList({"data", "share/old/gone.txt"}) : QStringList());

    Update update("velk", options.name.toStdString(), type.toStdString(), "2.0", "", "", "", "", "",
                  "", link.toStdString(), false, 0);
    RecordingPrompt prompt;
    const RunEnvironment env = sandbox.environment(&prompt);
    VelkUpdatePackage package(&update, env);
    QString errorText;
    QStringList fileList;
    QVERIFY(package.install(workDir, errorText, fileList));
    // An empty prompt log means the installer asked the user nothing; on failure its texts are
    // printed.
    QVERIFY2(prompt.entries.isEmpty(), qPrintable(prompt.texts().join('\n')));

    // The target ends up as the sandbox's own files plus exactly v2: nothing of v1 is left and
    // nothing is missing.
    QCOMPARE(Sandbox::snapshot(target), merged(own, v2));
    // Masking with 0x0777 keeps Qt's user, group and other bits and drops the owner bits; run.sh
    // was set to rwxrwxr-x and must install as rwxr-xr-x.
    QCOMPARE(QFileInfo(target + "/bin/run.sh").permissions() & 0x0777,
             QFile::ExeUser | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup |
                 QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // A file recorded without execute bits must not gain one.
    QVERIFY(!(QFileInfo(target + "/empty.txt").permissions() & QFile::ExeUser));
}

void TestMkPackage::refusesBadInput_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("expected");
    // Each row pairs the problem set up in refusesBadInput with a piece of text the error must
    // contain.
    QTest::newRow("missing directory") << "missing"
                                       << "not a directory";
    QTest::newRow("unknown type") << "type"
                                  << "type \"App\"";
    QTest::newRow("name with a slash") << "name"
                                       << "name \"../core\"";
    QTest::newRow("archive not .zip") << "notzip"
                                      << "must end in \".zip\"";
    QTest::newRow("archive inside the release") << "inside"
                                                << "inside the directory it packs";
    QTest::newRow("symbolic link") << "symlink"
                                   << "is a symbolic link";
    QTest::newRow("name the installer skips") << "prefixed"
                                              << "begins with \"velk_core_app\"";
    QTest::newRow("control character in a name") << "control"
                                                 << "control characters";
    QTest::newRow("bidirectional control in a name") << "bidi"
                                                     << "bidirectional controls";
    QTest::newRow("name too long for the installer") << "long"
                                                     << "longer than 255 bytes";
    QTest::newRow("file where a directory was") << "dirtofile"
                                                << "was a directory";
    QTest::newRow("file named like the manifest") << "clash"
                                                  << "clashes with the package manifest";
    // The installer would take it for the manifest before the one written for the package.
    QTest::newRow("file at the manifest's place for the archive's path")
        << "clashpath"
        << "clashes with the package manifest \"dist/core-2.0.xml\"";
    QTest::newRow("nothing to pack") << "empty"
                                     << "holds no file";
    QTest::newRow("previous is the release") << "same"
                                             << "is the new release itself";
}

// Each refusal names the cause and leaves the output directory as it was: no archive, no
// temporary file, an older archive of the same name untouched.
void TestMkPackage::refusesBadInput()
{
    QFETCH(QString, problem);
    QFETCH(QString, expected);

    QTemporaryDir scratch;
    const QString src = scratch.filePath("release");
    const QString out = scratch.filePath("out");
    writeTree(src, {{"ok.txt", "fine\n"}});
    QDir().mkpath(out);
    // An older archive sits at the output path so the test can show that a refusal neither
    // replaces nor removes it.
    writeTree(out, {{"core.zip", "older archive"}});

    PackageBuilder::Options o;
    o.project = "velk";
    o.name = "core";
    o.type = "app";
    o.sourceDir = src;
    o.outputPath = out + "/core.zip";

    if (problem == "missing") {
        o.sourceDir = scratch.filePath("nowhere");
    } else if (problem == "type") {
        o.type = "App";
    } else if (problem == "name") {
        o.name = "../core";
    } else if (problem == "notzip") {
        o.outputPath = out + "/core.tar";
    } else if (problem == "inside") {
        o.outputPath = src + "/core.zip";
    } else if (problem == "symlink") {
        QVERIFY(QFile::link(src + "/ok.txt", src + "/link.txt"));
    } else if (problem == "prefixed") {
        // velk_core_app is the project, name and type joined by underscores, the prefix the
        // expected error names.
        writeTree(src, {{"sub/velk_core_app.conf", "x"}});
    } else if (problem == "control") {
        writeTree(src, {{QStringLiteral("tab\there.txt"), "x"}});
    } else if (problem == "bidi") {
        // Shown as "evilexe.txt" but ending in ".exe"; the updater refuses it.
        writeTree(src, {{QStringLiteral("evil\u202Etxt.exe"), "x"}});
    } else if (problem == "long") {
        // 130 + 1 + 130 = 261 bytes, over the 255-byte limit.
        writeTree(src, {{QString(130, 'd') + "/" + QString(130, 'f'), "x"}});
    } else if (problem == "dirtofile") {
        const QString previous = scratch.filePath("previous");
        // In the previous release ok.txt is a directory, while in the new one it is a file.
        writeTree(previous, {{"ok.txt/inner.txt", "x"}});
        o.previousDir = previous;
    } else if (problem == "clash") {
        // A root file core.xml has the manifest name that goes with core.zip.
        writeTree(src, {{"core.xml", "<not the manifest/>"}});
    } else if (problem == "clashpath") {
        o.archivePath = "dist/core-2.0.zip";
        writeTree(src, {{"dist/core-2.0.xml", "<not the manifest/>"}});
    } else if (problem == "empty") {
        QFile::remove(src + "/ok.txt");
    } else if (problem == "same") {
        // A trailing slash must not hide that previousDir is the source itself.
        o.previousDir = src + "/";
    }

    // The snapshot includes the older core.zip, so comparing whole snapshots afterwards also
    // catches a changed archive or any extra file in out.
    const Tree before = Sandbox::snapshot(out);
    PackageBuilder::Summary summary;
    QString error;
    QVERIFY(!PackageBuilder::build(o, &summary, &error));
    QVERIFY2(error.contains(expected), qPrintable(error));
    QCOMPARE(Sandbox::snapshot(out), before);
}

void TestMkPackage::commandLineReportsErrors()
{
    QTemporaryDir scratch;
    writeTree(scratch.filePath("rel"), {{"a.txt", "a"}});

    QProcess missing;
    missing.setWorkingDirectory(scratch.path());
    missing.start(VELK_MKPACKAGE, {"--project", "velk", "--name", "core", "rel"});
    QVERIFY(missing.waitForFinished(30000));
    // Exit code 2 marks a usage error such as a missing option; 1 marks input the builder refused,
    // here an unknown type.
    QCOMPARE(missing.exitCode(), 2);
    QVERIFY(missing.readAllStandardError().contains("--type is required"));

    QProcess bad;
    bad.setWorkingDirectory(scratch.path());
    bad.start(VELK_MKPACKAGE, {"--project", "velk", "--name", "core", "--type", "skin", "rel"});
    QVERIFY(bad.waitForFinished(30000));
    QCOMPARE(bad.exitCode(), 1);
    QVERIFY(bad.readAllStandardError().contains("type \"skin\""));

    QProcess good;
    good.setWorkingDirectory(scratch.path());
    good.start(VELK_MKPACKAGE, {"--project", "velk", "--name", "core", "--type", "app", "rel"});
    QVERIFY(good.waitForFinished(30000));
    QCOMPARE(good.exitCode(), 0);
    QVERIFY(good.readAllStandardOutput().contains("1 files to add"));
    // Without --output the archive is named after --name and written in the working directory,
    // here scratch/core.zip.
    QVERIFY(QFileInfo(scratch.filePath("core.zip")).isFile());
}

// --sign writes a signature that the updater's own check accepts for exactly this component
// and version.
void TestMkPackage::signsWithMinisign()
{
    QTemporaryDir scratch;
    writeTree(scratch.filePath("rel"), {{"a.txt", "a"}});
    auto mkpackage = [&](const QStringList& extra, QByteArray* errors = nullptr) {
        QProcess p;
        p.setWorkingDirectory(scratch.path());
        p.start(VELK_MKPACKAGE,
                QStringList{"--project", "velk", "--name", "core", "--type", "app", "rel"} + extra);
        // Closing the write channel makes any password prompt read end of input instead of waiting
        // until the timeout; a run that does not finish returns -1.
        p.closeWriteChannel();
        const bool finished = p.waitForFinished(30000);
        if (errors != nullptr) {
            *errors = p.readAllStandardError();
        }
        return finished ? p.exitCode() : -1;
    };

    QByteArray errors;
    // Both usage errors come before minisign is needed, so they are checked even where the test is
    // later skipped, and neither leaves an archive.
    QCOMPARE(mkpackage({"--sign", "secret.key"}, &errors), 2);
    QVERIFY(errors.contains("--sign needs --version"));
    QCOMPARE(mkpackage({"--sign", "secret.key", "--version", "2.0 beta"}, &errors), 2);
    QVERIFY(errors.contains("not a dotted version"));
    QVERIFY(!QFileInfo::exists(scratch.filePath("core.zip")));

    const QString minisign = QStandardPaths::findExecutable("minisign");
    if (minisign.isEmpty()) {
        QSKIP("the minisign program is not installed");
    }
    QProcess keys;
    keys.setWorkingDirectory(scratch.path());
    // -W makes a key without a password, so signing below needs no input.
    keys.start(minisign, {"-G", "-W", "-p", "velk-update.pub", "-s", "secret.key"});
    QVERIFY(keys.waitForFinished(30000) && keys.exitCode() == 0);

    QCOMPARE(mkpackage({"--sign", "secret.key", "--version", "2.0"}), 0);

    PublisherKeys publisher;
    QString reason;
    QVERIFY(
        PublisherKeys::parse(readFile(scratch.filePath("velk-update.pub")), &publisher, &reason));
    const QByteArray signature = readFile(scratch.filePath("core.zip.minisig"));
    // The signature verifies for 2.0 and fails for 2.1, the version bound by its trusted comment;
    // a fresh QFile is opened in each round.
    for (const QByteArray& version : {QByteArray("2.0"), QByteArray("2.1")}) {
        QFile archive(scratch.filePath("core.zip"));
        QVERIFY(archive.open(QIODevice::ReadOnly));
        QCOMPARE(PackageVerifier(publisher).verify({"velk", "core", "app", version}, signature,
                                                   archive, &reason),
                 version == "2.0");
    }
    // reason still holds the message of the last round, the failing one.
    QCOMPARE(reason, QString("Package core was signed for version 2.0, not 2.1"));

    // The entry index is signed with the same key, for this version and this package file.
    const QByteArray indexText = readFile(scratch.filePath("core.zip.index"));
    const QByteArray indexSignature = readFile(scratch.filePath("core.zip.index.minisig"));
    EntryIndex index;
    QVERIFY2(
        EntryIndexVerifier(&publisher)
            .verify({"velk", "core", "app", "2.0"}, indexText, indexSignature, &index, &reason),
        qPrintable(reason));
    // The index records the size of the archive it was built with, which must equal the file on
    // disk.
    QCOMPARE(index.packageSize, quint64(QFileInfo(scratch.filePath("core.zip")).size()));
    QVERIFY(
        !EntryIndexVerifier(&publisher)
             .verify({"velk", "core", "app", "2.1"}, indexText, indexSignature, &index, &reason));

    // A key that cannot sign is refused before anything is packed: the earlier package and
    // its signature stay as they were, together.
    QCOMPARE(mkpackage({"--sign", "no-such.key", "--version", "2.0"}, &errors), 1);
    QVERIFY(errors.contains("no-such.key"));
    // Byte-for-byte equality with the signature read earlier shows that the failed run left it
    // alone.
    QCOMPARE(readFile(scratch.filePath("core.zip.minisig")), signature);
}

// A key with a password: asked for once, signing both the package and its index, into an
// output directory that did not exist; a wrong password leaves no signature.
void TestMkPackage::signsWithOnePassword()
{
    const QString minisign = QStandardPaths::findExecutable("minisign");
    if (minisign.isEmpty()) {
        QSKIP("the minisign program is not installed");
    }
    QTemporaryDir scratch;
    writeTree(scratch.filePath("rel"), {{"a.txt", QByteArray(3000, 'a')}});
    QProcess keys;
    keys.setWorkingDirectory(scratch.path());
    keys.start(minisign, {"-G", "-p", "velk-update.pub", "-s", "secret.key"});
    // minisign reads the new password twice, once to enter it and once to confirm it.
    keys.write("s3cret\ns3cret\n");
    keys.closeWriteChannel();
    QVERIFY(keys.waitForFinished(60000) && keys.exitCode() == 0);

    auto mkpackage = [&](const QByteArray& input, QByteArray* output) {
        QProcess p;
        p.setWorkingDirectory(scratch.path());
        p.start(VELK_MKPACKAGE, {"--project", "velk", "--name", "core", "--type", "app",
                                 "--version", "2.0", "--sign", "secret.key", "--output",
                                 "out/2.0/core.zip", "rel"});
        p.write(input);
        p.closeWriteChannel();
        const bool finished = p.waitForFinished(120000);
        *output = p.readAllStandardOutput() + p.readAllStandardError();
        return finished ? p.exitCode() : -1;
    };
    QByteArray output;
    // One line of input: a second prompt would find its end and fail.
    QCOMPARE(mkpackage("s3cret\n", &output), 0);
    // 3000 bytes / 1024 = 2.93, shown as 2.9 KiB.
    QVERIFY2(output.contains("1 files to add (2.9 KiB)"), output.constData());
    for (const char* file : {"out/2.0/core.zip", "out/2.0/core.zip.index"}) {
        QProcess check;
        check.setWorkingDirectory(scratch.path());
        // minisign -V with -m checks file against the file.minisig beside it, using the public key
        // given with -p.
        check.start(minisign, {"-V", "-p", "velk-update.pub", "-m", file});
        QVERIFY(check.waitForFinished(30000));
        QVERIFY2(check.exitCode() == 0, file);
    }

    QCOMPARE(mkpackage("wrong\n", &output), 1);
    QVERIFY2(output.contains("Wrong password"), output.constData());
    // The successful run above had written this signature; it must be gone after the wrong
    // password as well.
    QVERIFY(!QFileInfo::exists(scratch.filePath("out/2.0/core.zip.minisig")));
    // With empty input the prompt meets end of input at once.
    QCOMPARE(mkpackage("", &output), 1);
    QVERIFY2(output.contains("no password given for secret.key"), output.constData());
}

// With a version the index lies beside the package; --delta-from adds the patch file. What an
// earlier run left there and no longer describes the archive goes.
void TestMkPackage::writesIndexAndPatchesBesideThePackage()
{
    QTemporaryDir scratch;
    QByteArray big(200 * 1024, Qt::Uninitialized);
    // The fixed seed 11 gives the same 200 KiB of bytes on every run.
    QRandomGenerator generator(11);
    for (char& c : big) {
        c = static_cast<char>(generator.bounded(256));
    }
    writeTree(scratch.filePath("rel1"), {{"lib/big.so", big}, {"a.txt", "a"}});
    // rel2 differs from rel1 by one bit at offset 5000 of lib/big.so and in the single byte of
    // a.txt.
    big[5000] = char(big[5000] ^ 1);
    writeTree(scratch.filePath("rel2"), {{"lib/big.so", big}, {"a.txt", "b"}});
    auto mkpackage = [&](const QStringList& extra, QByteArray* output = nullptr) {
        QProcess p;
        p.setWorkingDirectory(scratch.path());
        p.start(VELK_MKPACKAGE,
                QStringList{"--project", "velk", "--name", "core", "--type", "app", "rel2"} +
                    extra);
        const bool finished = p.waitForFinished(60000);
        if (output != nullptr) {
            *output = p.readAllStandardOutput() + p.readAllStandardError();
        }
        return finished ? p.exitCode() : -1;
    };
    const QString indexPath = scratch.filePath("core.zip.index");
    const QString patchPath = scratch.filePath("core.zip.patch");

    QByteArray output;
    // Usage errors exit 2: --delta-from without --version, a size that is not a number, and a
    // --delta-from directory that does not exist; none of them writes an archive.
    QCOMPARE(mkpackage({"--delta-from", "rel1"}, &output), 2);
    QVERIFY(output.contains("--delta-from needs --version"));
    QCOMPARE(mkpackage({"--version", "2.0", "--delta-min-size", "lots"}, &output), 2);
    QVERIFY(output.contains("--delta-min-size lots"));
    QCOMPARE(mkpackage({"--version", "2.0", "--delta-from", "rel0"}, &output), 2);
    QVERIFY2(output.contains("rel0: not a directory"), output.constData());
    QVERIFY(!QFileInfo::exists(scratch.filePath("core.zip")));

    QCOMPARE(mkpackage({"--version", "2.0", "--delta-from", "rel1", "--delta-min-size", "1000"},
                       &output),
             0);
    // Only lib/big.so has a patch, as checked below; a.txt is a single byte.
    QVERIFY2(output.contains("core.zip.index: 3 entries, 1 patches"), output.constData());
    EntryIndex index;
    QString error;
    QVERIFY2(EntryIndex::parse(readFile(indexPath), &index, &error), qPrintable(error));
    QCOMPARE(index.version, QByteArray("2.0"));
    QCOMPARE(index.patches.size(), 1);
    QCOMPARE(index.patches.first().entryName, QByteArray("lib/big.so"));
    QCOMPARE(quint64(QFileInfo(patchPath).size()), index.patchFileSize);
    // One flipped bit in 200 KiB must give a patch under 2000 bytes, so the patch holds the
    // difference rather than the whole file.
    QVERIFY(index.patchFileSize < 2000);

    // Without --delta-from the old patch file would be listed by no index.
    QCOMPARE(mkpackage({"--version", "2.0"}), 0);
    QVERIFY(QFileInfo(indexPath).isFile());
    QVERIFY(!QFileInfo::exists(patchPath));
    // Without a version there is no index to bind; an earlier one would describe another
    // archive.
    QCOMPARE(mkpackage({}), 0);
    QVERIFY(!QFileInfo::exists(indexPath));
}

void TestMkPackage::signsNamesInAnyScript_data()
{
    QTest::addColumn<QString>("name");
    // The rows cover Latin, Polish, Cyrillic, Greek, CJK and Arabic names; the Arabic one runs
    // right to left.
    QTest::newRow("ascii") << QString("smileys");
    QTest::newRow("polish") << QString::fromUtf8("emotki-żółć");
    QTest::newRow("cyrillic") << QString::fromUtf8("смайлики");
    QTest::newRow("greek") << QString::fromUtf8("φατσούλες");
    QTest::newRow("cjk") << QString::fromUtf8("表情包");
    QTest::newRow("arabic") << QString::fromUtf8("وجوه");
}

// A name outside ASCII signs as its UTF-8 bytes, the form in which the updater reads it from
// the answer: minisign itself and the updater both accept the signature, and a mismatch names
// the component in readable letters.
void TestMkPackage::signsNamesInAnyScript()
{
    QFETCH(QString, name);
    const QString minisign = QStandardPaths::findExecutable("minisign");
    if (minisign.isEmpty()) {
        QSKIP("the minisign program is not installed");
    }
    QTemporaryDir scratch;
    writeTree(scratch.filePath("rel"), {{"a.txt", "a"}});
    QProcess keys;
    keys.setWorkingDirectory(scratch.path());
    keys.start(minisign, {"-G", "-W", "-p", "velk-update.pub", "-s", "secret.key"});
    QVERIFY(keys.waitForFinished(30000) && keys.exitCode() == 0);

    QProcess mkpackage;
    mkpackage.setWorkingDirectory(scratch.path());
    mkpackage.start(VELK_MKPACKAGE,
                    {"--project", "velk", "--name", name, "--type", "plugin", "--output", "p.zip",
                     "--sign", "secret.key", "--version", "2.0", "rel"});
    // Closing the write channel means any prompt would read end of input instead of waiting.
    mkpackage.closeWriteChannel();
    QVERIFY(mkpackage.waitForFinished(30000));
    QCOMPARE(mkpackage.exitCode(), 0);
    // The trusted comment carries the name as UTF-8 bytes, in the same form
    // TestSigner::packageComment builds.
    const QByteArray comment =
        "velk-package project=velk name=" + name.toUtf8() + " type=plugin version=2.0";
    QVERIFY2(mkpackage.readAllStandardOutput().contains(comment), comment.constData());

    QProcess check;
    check.setWorkingDirectory(scratch.path());
    check.start(minisign, {"-V", "-p", "velk-update.pub", "-m", "p.zip"});
    QVERIFY(check.waitForFinished(30000));
    QCOMPARE(check.exitCode(), 0);
    // minisign prints the verified trusted comment after "Trusted comment: ", so this checks that
    // the UTF-8 name reached the signature unchanged.
    QVERIFY(check.readAllStandardOutput().contains("Trusted comment: " + comment));

    PublisherKeys publisher;
    QString reason;
    QVERIFY(
        PublisherKeys::parse(readFile(scratch.filePath("velk-update.pub")), &publisher, &reason));
    const QByteArray signature = readFile(scratch.filePath("p.zip.minisig"));
    // Each call opens a fresh QFile; reason keeps the message of the last failing verify.
    const auto verify = [&](const QByteArray& offeredName) {
        QFile archive(scratch.filePath("p.zip"));
        return archive.open(QIODevice::ReadOnly) &&
               PackageVerifier(publisher).verify({"velk", offeredName, "plugin", "2.0"}, signature,
                                                 archive, &reason);
    };
    QVERIFY2(verify(name.toUtf8()), qPrintable(reason));
    // A different name fails with a reason that names both the signed component and the offered
    // one.
    QVERIFY(!verify("other"));
    QCOMPARE(reason, QString("Package other was signed for the component velk %1 (plugin), not "
                             "velk other (plugin)")
                         .arg(name));
    // A name that only extends the signed one with a trailing x must fail too, so the whole name
    // has to match.
    QVERIFY(!verify(name.toUtf8() + "x"));
    QCOMPARE(reason, QString("Package %1x was signed for the component velk %1 (plugin), not "
                             "velk %1x (plugin)")
                         .arg(name));
}

QTEST_GUILESS_MAIN(TestMkPackage)
#include "tst_mkpackage.moc"
