// "--undo-last" after a real update: the previous version back with the fix script, the
// history and the version taken back skipped by the next check; nothing changed when what was
// kept cannot be used or nothing was kept.
#include "exitstatus.h"
#include "httptestserver.h"
#include "journal.h"
#include "previousversion.h"
#include "runhistory.h"
#include "startupfixture.h"
#include "statedir.h"
#include "zipbuilder.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// A missing or unreadable file reads as the marker "<missing>", so a comparison fails with a
// visible value instead of matching empty content.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Core 2: replaces lib/a.txt and adds lib/new/b.txt.
QByteArray corePackage(const QString& dir)
{
    // The manifest marks both files as added under lib and lib/new. The zip is written into dir
    // and read back; an empty result means writing failed, which the test checks before serving
    // it.
    ZipBuilder zip;
    zip.addFile("core.xml", "<?xml version=\"1.0\"?><package project=\"velk\" name=\"core\" "
                            "type=\"app\"><file name=\"a.txt\" path=\"lib\" action=\"add\"/>"
                            "<file name=\"b.txt\" path=\"lib/new\" action=\"add\"/></package>");
    zip.addFile("lib/a.txt", "core 2");
    zip.addFile("lib/new/b.txt", "only in core 2");
    QString error;
    return zip.write(dir + "/core.zip", &error) ? readFile(dir + "/core.zip") : QByteArray();
}

} // namespace

class TestUndoLast : public QObject
{
    Q_OBJECT

private slots:
    void undo_data();
    void undo();
};

void TestUndoLast::undo_data()
{
    // damage picks what is removed from the kept copy after the update, status is the expected
    // exit code of the undo run, and told is the expected start of the third '|'-separated field
    // of its single prompt line.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("told");
    QTest::newRow("undone") << QString() << 0
                            << "The last update was undone: core 1 is back in place of 2.";
    QTest::newRow("a kept file is gone")
        << "kept file" << int(ExitStatus::Refused)
        << "The last update cannot be undone: the kept copy ";
    QTest::newRow("nothing kept") << "record" << int(ExitStatus::Refused)
                                  << "No earlier version is kept in ";
}

void TestUndoLast::undo()
{
    QFETCH(QString, damage);
    QFETCH(int, status);
    QFETCH(QString, told);

    StartupFixture f;
    // History is read back from this directory once the undo has run.
    f.stateDir = f.sandbox.root() + "/state/velk-updater";
    // The client reports core at version 1, so the package served over HTTP is installed as an
    // update on the first run.
    f.sandbox.setClientOutput("<s><update><component project='velk' name='core' type='app' "
                              "version='1' /></update></s>");
    const QString a = f.sandbox.writeAppFile("lib/a.txt", "core 1");
    HttpTestServer http;
    QVERIFY(http.listen());
    const QByteArray core = corePackage(f.sandbox.root());
    QVERIFY(!core.isEmpty());
    http.setFile("/core.zip", core);
    f.answerWith(StartupFixture::offer("core", http.url("/core.zip").toUtf8()));

    // The first run installs core 2 and must leave the previous version kept in the state
    // directory.
    QCOMPARE(f.run({"-headless"}), 0);
    QCOMPARE(readFile(a), QByteArray("core 2"));
    const QString kept = PreviousVersion::dirIn(StateDir::of(f.sandbox.appDir()));
    QVERIFY(QFileInfo(kept).isDir());
    if (damage == "kept file") {
        // Removes every file in the kept directory whose name starts with a digit. The record file
        // stays.
        for (const QString& name : QDir(kept).entryList({"[0-9]*"}, QDir::Files)) {
            QVERIFY(QFile::remove(kept + '/' + name));
        }
    } else if (damage == "record") {
        QVERIFY(QFile::remove(kept + "/record"));
    }

    // A record of installed versions, as root's runs keep one, follows what an undo restores.
    const QString versions = StateDir::of(f.sandbox.appDir()) + "/versions";
    // Written after the update run, so the undo finds version 2 listed. On success that line must
    // read 1; on refusal it must be untouched.
    QFile record(versions);
    QVERIFY(record.open(QIODevice::WriteOnly));
    QVERIFY(record.write("velk-versions 2\nvelk core app 2\n") > 0);
    record.close();

    // Cleared so the log holds only the undo run's messages, of which exactly one is expected.
    f.prompt.entries.clear();
    QCOMPARE(f.runWithArguments({"-headless", "--undo-last"}), status);
    const QStringList log = f.promptLog();
    QVERIFY2(log.size() == 1 && log.first().section('|', 2).startsWith(told),
             qPrintable(log.join('\n')));
    if (status != 0) {
        // A refused undo changes nothing: both files keep their core 2 content, fixRuns() still
        // counts only the update run, and the versions record is unchanged.
        QCOMPARE(readFile(a), QByteArray("core 2"));
        QCOMPARE(readFile(f.sandbox.appDir() + "/lib/new/b.txt"), QByteArray("only in core 2"));
        QCOMPARE(f.sandbox.fixRuns().size(), 1);
        QCOMPARE(readFile(versions), QByteArray("velk-versions 2\nvelk core app 2\n"));
        return;
    }
    QCOMPARE(readFile(a), QByteArray("core 1"));
    // lib/new existed only because of core 2, so the undo removes it. fixRuns() grows to 2, the
    // kept copy is removed, and only lock and versions remain in the state directory.
    QVERIFY(!QFileInfo::exists(f.sandbox.appDir() + "/lib/new"));
    QCOMPARE(f.sandbox.fixRuns().size(), 2);
    QVERIFY(!QFileInfo::exists(kept));
    QCOMPARE(QDir(StateDir::of(f.sandbox.appDir()))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"lock", "versions"}));
    QCOMPARE(readFile(versions), QByteArray("velk-versions 2\nvelk core app 1\n"));
    const QStringList history = RunHistory(f.stateDir).lines();
    QVERIFY2(!history.isEmpty() && history.last().endsWith("core  2 -> 1  undone"),
             qPrintable(history.join('\n')));

    // The version taken back is not offered straight back; nothing is left to undo.
    f.lines.clear();
    f.prompt.entries.clear();
    QCOMPARE(f.run({"-headless"}), 0);
    QVERIFY2(!f.lines.filter("core 2 is not offered: this version was skipped").isEmpty(),
             qPrintable(f.lines.join('\n')));
    QCOMPARE(readFile(a), QByteArray("core 1"));
    QCOMPARE(f.runWithArguments({"-headless", "--undo-last"}), int(ExitStatus::Refused));
}

QTEST_GUILESS_MAIN(TestUndoLast)
#include "tst_undolast.moc"
