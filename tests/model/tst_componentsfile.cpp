/*
 * Checks that ComponentsFile::save writes an exact XML text, leaves the directory unchanged when
 * it fails, gives the saved file the expected permission bits, and writes through symbolic links.
 * The data slots supply Fill lambdas that populate a set, or Setup lambdas that prepare the
 * temporary directory. Each test body then saves and compares either the file against hand-built
 * text or a recursive listing against one taken before the save. The file-size row lowers
 * RLIMIT_FSIZE for one save only, and must restore both the limit and the SIGXFSZ handler before
 * any later check runs.
 */
#include "componentsfile.h"

#include <QtTest>

#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using Fill = std::function<void(ComponentsFile&)>;
using Setup = std::function<void(const QString& dir)>;

// Turns the library's std::string results into QByteArray so QCOMPARE can compare them and print
// any difference.
QByteArray bytes(const std::string& text)
{
    return QByteArray::fromStdString(text);
}

// Every descriptive field gets a fixed one-letter text, so element(p, n, t, v) is exactly the
// expected saved form of full(p, n, t, v).
Component full(const char* project, const char* name, const char* type, const char* version)
{
    return Component(project, name, type, version, "d", "c", "a", "w", "e");
}

// Attributes come in single quotes and the five descriptive elements each sit on their own line.
// No escaping is applied here, so only values without special characters may be passed.
QByteArray element(const QByteArray& project, const QByteArray& name, const QByteArray& type,
                   const QByteArray& version)
{
    return "<component project='" + project + "' name='" + name + "' type='" + type +
           "' version='" + version +
           "'>\n<description>d</description>\n<copyrights>c</copyrights>\n"
           "<author>a</author>\n<webpage>w</webpage>\n<email>e</email>\n</component>";
}

// There is no newline between the last component and the closing tag, the same as in the rows
// written out by hand.
QByteArray document(const QByteArray& elements)
{
    return "<components>\n" + elements + "</components>";
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened yields a marker text, so it can never match an expected
    // content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // QVERIFY and QCOMPARE return only from this helper, but the test is still marked failed.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// Every entry below dir, hidden ones included: what a save may have left behind.
QMap<QString, QByteArray> listing(const QString& dir)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString relative = QDir(dir).relativeFilePath(info.filePath());
        // Links are checked first because QFileInfo::isDir follows them. Recording the target text
        // shows that a link was kept as a link, not replaced by a file.
        if (info.isSymLink()) {
            entries.insert(relative, "-> " + info.symLinkTarget().toUtf8());
        } else if (info.isDir()) {
            // The trailing slash and empty content keep a directory distinct from an empty file of
            // the same name.
            entries.insert(relative + "/", QByteArray());
        } else {
            entries.insert(relative, readFile(info.filePath()));
        }
    }
    return entries;
}

// A set whose text is far longer than the file size limit used below.
ComponentsFile largeSet()
{
    ComponentsFile set;
    // The 64 KiB description is far above the 1024-byte limit set in failedSaveChangesNothing, so
    // that write is cut off part-way.
    set.addComponent(Component("p", "n", "t", "1", std::string(64 * 1024, 'x'), "", "", "", ""));
    return set;
}

} // namespace

// Registering the std::function types lets them be used as QTest data columns.
Q_DECLARE_METATYPE(Fill)
Q_DECLARE_METATYPE(Setup)

class TestComponentsFile : public QObject
{
    Q_OBJECT
private slots:
    void savesExactText_data();
    void savesExactText();
    void failedSaveChangesNothing_data();
    void failedSaveChangesNothing();
    void savedFileMode_data();
    void savedFileMode();
    void saveFollowsSymbolicLinks();
};

void TestComponentsFile::savesExactText_data()
{
    QTest::addColumn<Fill>("fill");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty set") << Fill([](ComponentsFile&) {})
                               << QByteArray("<components>\n</components>");
    QTest::newRow("one component")
        << Fill([](ComponentsFile& f) { f.addComponent(full("p", "n", "t", "1.0")); })
        << QByteArray("<components>\n"
                      "<component project='p' name='n' type='t' version='1.0'>\n"
                      "<description>d</description>\n"
                      "<copyrights>c</copyrights>\n"
                      "<author>a</author>\n"
                      "<webpage>w</webpage>\n"
                      "<email>e</email>\n"
                      "</component></components>");
    // Components are saved sorted by ID, which is project, name and type joined. "Velkcoreapp"
    // comes first because 'V' (0x56) sorts before 'v' (0x76).
    QTest::newRow("two components, saved in ID order") << Fill([](ComponentsFile& f) {
        f.addComponent(full("velk", "sound", "plugin", "2"));
        f.addComponent(full("Velk", "core", "app", "1"));
    }) << document(element("Velk", "core", "app", "1") + element("velk", "sound", "plugin", "2"));
    QTest::newRow("empty texts") << Fill([](ComponentsFile& f) {
        f.addComponent(Component("", "", "", "", "", "", "", "", ""));
    })
                                 << QByteArray("<components>\n"
                                               "<component project='' name='' type='' version=''>\n"
                                               "<description></description>\n"
                                               "<copyrights></copyrights>\n"
                                               "<author></author>\n"
                                               "<webpage></webpage>\n"
                                               "<email></email>\n"
                                               "</component></components>");
    // Adding a triple that is already held keeps the first component; the "x" texts of the second
    // never appear.
    QTest::newRow("same triple: first added wins") << Fill([](ComponentsFile& f) {
        f.addComponent(full("p", "n", "t", "1"));
        f.addComponent(Component("p", "n", "t", "2", "x", "x", "x", "x", "x"));
    }) << document(element("p", "n", "t", "1"));
    // "ab"+"c"+"d" and "a"+"bc"+"d" both give the ID "abcd", so the set treats the second as a
    // duplicate and drops it.
    QTest::newRow("coinciding triples: second ignored") << Fill([](ComponentsFile& f) {
        f.addComponent(full("ab", "c", "d", "1"));
        f.addComponent(full("a", "bc", "d", "2"));
    }) << document(element("ab", "c", "d", "1"));
    // Removing by triple frees the ID for a later add, and removing an absent triple changes
    // nothing.
    QTest::newRow("remove, then add replaces") << Fill([](ComponentsFile& f) {
        f.addComponent(full("p", "n", "t", "1"));
        f.addComponent(full("q", "n", "t", "1"));
        f.removeComponent("p", "n", "t");
        f.removeComponent("absent", "n", "t");
        f.removeComponent("q", "n", "t");
        f.addComponent(full("q", "n", "t", "2"));
    }) << document(element("q", "n", "t", "2"));
    // Apostrophe, ampersand, angle brackets and double quote become entities, both in attributes
    // and in element text. Bytes above 0x7F are written unchanged.
    QTest::newRow("values escaped, other bytes kept")
        << Fill([](ComponentsFile& f) {
               f.addComponent(
                   Component("it's", "<a&b>", "\xc5\x82", "1'0", "\"d\"", "c", "A & B", "w", "e"));
           })
        << document("<component project='it&apos;s' name='&lt;a&amp;b&gt;' type='\xc5\x82' "
                    "version='1&apos;0'>\n<description>&quot;d&quot;</description>\n"
                    "<copyrights>c</copyrights>\n<author>A &amp; B</author>\n"
                    "<webpage>w</webpage>\n<email>e</email>\n</component>");
}

void TestComponentsFile::savesExactText()
{
    QFETCH(Fill, fill);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("components.xml");
    // A longer old file shows that the new text replaces it as a whole.
    writeFile(path, QByteArray(4096, '#'));

    ComponentsFile set;
    fill(set);
    // The stale text shows that a successful save clears the error string.
    std::string error = "stale";
    QVERIFY(set.save(path.toStdString(), error));
    QCOMPARE(bytes(error), QByteArray());
    QCOMPARE(readFile(path), expected);
    // The second save uses the overload without an error string. The listing then shows the target
    // alone, so neither save left a temporary or backup file beside it.
    QVERIFY(set.save(path.toStdString()));
    QCOMPARE(listing(dir.path()), (QMap<QString, QByteArray>{{"components.xml", expected}}));
}

void TestComponentsFile::failedSaveChangesNothing_data()
{
    QTest::addColumn<QString>("target"); // relative to the temporary directory
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("limitFileSize");

    const Setup oldFile = [](const QString& dir) {
        writeFile(dir + "/components.xml", "old contents");
    };
    // The parent directory does not exist, so the file cannot be created; the old file elsewhere
    // in the directory must stay as it is.
    QTest::newRow("missing directory") << "missing/components.xml" << oldFile << false;
    QTest::newRow("parent is a file")
        << "plain/components.xml"
        << Setup([](const QString& dir) { writeFile(dir + "/plain", "a plain file"); }) << false;
    // A directory with content sits where the file should go; the save must fail and leave the
    // directory and its content intact.
    QTest::newRow("target is a directory") << "components.xml" << Setup([](const QString& dir) {
        QVERIFY(QDir(dir).mkdir("components.xml"));
        writeFile(dir + "/components.xml/inside", "kept");
    }) << false;
    // The file size limit binds root as well: the write stops half-way with EFBIG.
    QTest::newRow("write fails half-way") << "components.xml" << oldFile << true;
}

void TestComponentsFile::failedSaveChangesNothing()
{
    QFETCH(QString, target);
    QFETCH(Setup, setup);
    QFETCH(bool, limitFileSize);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    setup(dir.path());
    const QMap<QString, QByteArray> before = listing(dir.path());
    const std::string path = dir.filePath(target).toStdString();

    const ComponentsFile set = largeSet();
    std::string error;
    bool saved = false;
    if (limitFileSize) {
        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 1024;
        // Without ignoring SIGXFSZ, going past the limit would kill the test process; ignoring it
        // makes the write fail with an error instead.
        const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        saved = set.save(path, error);
        // The limit and the handler are restored before any check that could return early, so
        // later rows and tests run without the limit.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    } else {
        saved = set.save(path, error);
    }

    QVERIFY(!saved);
    // The error message must name the full target path.
    QVERIFY2(error.find(path) != std::string::npos, error.c_str());
    // An unchanged listing means no partial file, no truncated old file and no leftover temporary
    // file.
    QCOMPARE(listing(dir.path()), before);
}

void TestComponentsFile::savedFileMode_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<uint>("oldMode");
    QTest::addColumn<uint>("umaskValue");
    QTest::addColumn<uint>("expectedMode");
    // The expected modes equal 0666 with the umask bits cleared: 0666 with 027 cleared gives 0640,
    // and with 022 cleared gives 0644.
    QTest::newRow("new file follows the umask") << false << 0u << 027u << 0640u;
    QTest::newRow("new file, usual umask") << false << 0u << 022u << 0644u;
    // With umask 022 a new file would get 0644; keeping 0604 shows that the existing file's mode
    // is carried over.
    QTest::newRow("existing file keeps its mode") << true << 0604u << 022u << 0604u;
}

void TestComponentsFile::savedFileMode()
{
    QFETCH(bool, exists);
    QFETCH(uint, oldMode);
    QFETCH(uint, umaskValue);
    QFETCH(uint, expectedMode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = dir.filePath("components.xml").toLocal8Bit();
    if (exists) {
        writeFile(path, "old");
        QCOMPARE(chmod(path.constData(), oldMode), 0);
    }
    // The umask applies to the whole process, so it is restored right after the save.
    const mode_t previousMask = umask(umaskValue);
    const bool saved = ComponentsFile().save(path.toStdString());
    umask(previousMask);
    QVERIFY(saved);

    struct stat info;
    QCOMPARE(stat(path.constData(), &info), 0);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    QCOMPARE(uint(info.st_mode & 07777), expectedMode);
}

void TestComponentsFile::saveFollowsSymbolicLinks()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("real"));
    writeFile(dir.filePath("real/components.xml"), "old");
    // Relative link targets resolve against the directory that holds the link.
    QVERIFY(QFile::link("real/components.xml", dir.filePath("link.xml")));
    // The target of this link does not exist yet, so the save must create real/new.xml through it.
    QVERIFY(QFile::link("real/new.xml", dir.filePath("dangling.xml")));

    ComponentsFile set;
    set.addComponent(full("p", "n", "t", "1"));
    QVERIFY(set.save(dir.filePath("link.xml").toStdString()));
    QVERIFY(set.save(dir.filePath("dangling.xml").toStdString()));

    const QByteArray expected = document(element("p", "n", "t", "1"));
    // Both links are still links with their targets, and the new text was written into the files
    // they point to.
    QCOMPARE(listing(dir.path()),
             (QMap<QString, QByteArray>{
                 {"real/", {}},
                 {"real/components.xml", expected},
                 {"real/new.xml", expected},
                 {"link.xml", "-> " + dir.filePath("real/components.xml").toUtf8()},
                 {"dangling.xml", "-> " + dir.filePath("real/new.xml").toUtf8()},
             }));
}

QTEST_GUILESS_MAIN(TestComponentsFile)
#include "tst_componentsfile.moc"
