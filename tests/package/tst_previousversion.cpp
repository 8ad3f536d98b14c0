// The backups of a committed run kept as the previous version: only while the file system keeps
// its reserve, replacing (or, without room, dropping) what was kept before, owner-only, and a
// record that is never acted on once damaged.
#include "journal.h"
#include "previousversion.h"
#include "statedir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class TestPreviousVersion : public QObject
{
    Q_OBJECT

private slots:
    void keptOnlyWithRoom_data();
    void keptOnlyWithRoom();
};

// A reserve of zero leaves room on any file system, while the largest qint64 can never be met,
// which forces the path that drops the backups.
void TestPreviousVersion::keptOnlyWithRoom_data()
{
    QTest::addColumn<qint64>("reserve");
    QTest::addColumn<bool>("kept");
    QTest::newRow("room to spare") << qint64(0) << true;
    QTest::newRow("below the reserve") << std::numeric_limits<qint64>::max() << false;
}

void TestPreviousVersion::keptOnlyWithRoom()
{
    QFETCH(qint64, reserve);
    QFETCH(bool, kept);

    QTemporaryDir root;
    QTemporaryDir work;
    const QString state = StateDir::of(root.path());
    QVERIFY(writeFile(root.filePath("a.txt"), "version 1"));
    QVERIFY(writeFile(work.filePath("a.txt"), "version 2"));
    // What an earlier run kept: it no longer leads back to what is installed after this one.
    QVERIFY(writeFile(PreviousVersion::dirIn(state) + "/record", "velk-previous 1\nstale"));
    QVERIFY(writeFile(PreviousVersion::dirIn(state) + "/1", "version 0"));

    Journal journal(state);
    FileOperation op;
    op.kind = FileOperation::Kind::Replace;
    op.root = root.path();
    op.relative = "a.txt";
    op.source = work.filePath("a.txt");
    QString error;
    // A Replace of a.txt goes through the journal in order: prepare, record, back up version 1,
    // apply version 2, then commit.
    QVERIFY2(journal.prepare(&op, &error) && journal.record({op}, &error) && op.backUp(&error) &&
                 op.apply(&error) && journal.commit(&error),
             qPrintable(error));

    QString note;
    // keep gets the journal, one component going from 1 to 2, a note for the user and the reserve.
    QVERIFY2(PreviousVersion::keep(journal, {{"velk", "core", "app", "1", "2"}}, &note, reserve),
             qPrintable(note));
    // Either way, the journal file and its per-run directory are gone, and the installed file
    // stays at version 2.
    QVERIFY(!QFileInfo::exists(Journal::fileIn(state)));
    QVERIFY(!QFileInfo::exists(state + '/' + journal.id()));
    QCOMPARE(readFile(root.filePath("a.txt")), QByteArray("version 2"));

    PreviousVersion::Record record;
    bool found = false;
    QVERIFY2(PreviousVersion::load(state, &record, &found, &error), qPrintable(error));
    QCOMPARE(found, kept);
    if (!kept) {
        QVERIFY2(note.startsWith("The update cannot be undone later: its backups are not kept (only "),
                 qPrintable(note));
        // Without room, the stale earlier record goes as well, leaving no previous-version
        // directory at all.
        QVERIFY(!QFileInfo::exists(PreviousVersion::dirIn(state)));
        return;
    }
    QVERIFY2(note.isEmpty(), qPrintable(note));
    // The stale record was replaced: there is one component and one Replace, whose backup still
    // holds version 1.
    QCOMPARE(record.components.size(), 1);
    QCOMPARE(record.components.first().from, QByteArray("1"));
    QCOMPARE(record.components.first().to, QByteArray("2"));
    QCOMPARE(record.operations.size(), 1);
    const FileOperation& back = record.operations.first();
    QCOMPARE(back.kind, FileOperation::Kind::Replace);
    QCOMPARE(back.target(), root.filePath("a.txt"));
    QCOMPARE(readFile(back.backupPath()), QByteArray("version 1"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(PreviousVersion::dirIn(state)).constData(), &st), 0);
    // The kept directory is readable, writable and searchable by its owner alone.
    QCOMPARE(st.st_mode & 0777, mode_t(0700));

    // One byte changed and the record is refused, not read as something else.
    const QString path = PreviousVersion::dirIn(state) + "/record";
    QByteArray text = readFile(path);
    // Renaming the file in the record, even to a name of the same length, must be caught rather
    // than acted on.
    text.replace("a.txt", "b.txt");
    QVERIFY(writeFile(path, text));
    QVERIFY(!PreviousVersion::load(state, &record, &found, &error));
    QVERIFY2(error.endsWith("is damaged"), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestPreviousVersion)
#include "tst_previousversion.moc"
