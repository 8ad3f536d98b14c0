/*
 * Tests the components-file writer and reader, and the velk client program that uses them. Files
 * built with ComponentsFile::save are read back through ComponentsReader and compared field by
 * field, and malformed text must be refused with a given message. The process tests copy the
 * client into a QTemporaryDir, point HOME at that directory, and run it through the shared run
 * helper. They check that -updatequery matches a KitoUpdaterClient query and that -register
 * rewrites one entry. They also check that a broken file gives exit status 1 and is left
 * unchanged.
 */
#include "component.h"
#include "componentsfile.h"
#include "componentsreader.h"
#include "kitoupdaterclient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Returns an empty array when the file cannot be opened, so a missing file and an empty file read
// the same.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Walks both component maps in step, so equal means the same ids in the same order with every
// listed field equal.
bool sameComponents(const ComponentsFile& a, const ComponentsFile& b)
{
    if (a.getComponents().size() != b.getComponents().size()) {
        return false;
    }
    auto j = b.getComponents().begin();
    // The size check above keeps j inside b's components for the whole loop.
    for (const auto& [id, c] : a.getComponents()) {
        const Component& d = j->second;
        if (id != j->first || c.getProject() != d.getProject() || c.getName() != d.getName() ||
            c.getType() != d.getType() || c.getVersion() != d.getVersion() ||
            c.getDescription() != d.getDescription() || c.getCopyrights() != d.getCopyrights() ||
            c.getAuthor() != d.getAuthor() || c.getWebpage() != d.getWebpage() ||
            c.getEmail() != d.getEmail()) {
            return false;
        }
        ++j;
    }
    return true;
}

// Builds four components whose texts test escaping: ampersands in a URL, markup, quotes, a line
// feed, a non-ASCII email and already-escaped entities.
ComponentsFile sampleSet()
{
    ComponentsFile file;
    file.addComponent(Component("velk", "core", "app", "1.0", "The client", "(c) Velk", "Velk team",
                                "http://velk.test/?a=1&b=2", "team@velk.test"));
    // Markup, apostrophes, line feeds and empty texts must all come back as saved.
    file.addComponent(Component("velk", "smi'leys", "plugin", "", "<b>bold</b> & more",
                                "line one\nline two", "", "'", "\xc5\x82"));
    // Text that looks escaped already must come back as it was, not unescaped once more.
    file.addComponent(Component("velk", "A & B", "plugin", "1.0", "&amp; &lt; &#233;", "\"c\"",
                                "A & B", "x'</webpage>\n", "e"));
    // A component whose fields are all empty; its empty attributes and texts must survive the
    // round trip too.
    file.addComponent(Component("", "", "", "", "", "", "", "", ""));
    return file;
}

} // namespace

class TestVelkClient : public QObject
{
    Q_OBJECT
private slots:
    void readerReadsWhatSaveWrote();
    void readerRefusesOtherText_data();
    void readerRefusesOtherText();
    void printsTheQueryOfItsComponentFiles();
    void registerReplacesOneComponent();
    void brokenComponentsFileFailsLoudly();

private:
    QString installClient(const QTemporaryDir& dir);
    QByteArray run(const QString& program, const QStringList& args, const QString& home,
                   int* exitCode, QByteArray* err = nullptr);
};

void TestVelkClient::readerReadsWhatSaveWrote()
{
    QTemporaryDir dir;
    // Both the empty file and the sample set are tried; the second save overwrites the first at
    // the same path.
    for (const ComponentsFile& original : {ComponentsFile(), sampleSet()}) {
        const std::string path = dir.filePath("components.xml").toStdString();
        QVERIFY(original.save(path));
        ComponentsFile back;
        std::string error;
        QVERIFY2(ComponentsReader::load(path, &back, &error), error.c_str());
        QVERIFY(sameComponents(original, back));
    }
}

// Each row pairs a bad input with a part of the error message the reader must give for it.
void TestVelkClient::readerRefusesOtherText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QByteArray() << "expected \"<components>\\n\"";
    QTest::newRow("cut short") << QByteArray("<components>\n<component project='a' name='b' "
                                             "type='c' version='1'>\n<description>")
                               << "missing \"</description>\\n\"";
    // The reader accepts component attributes only in the order project, name, type, version.
    QTest::newRow("attributes in another order")
        << QByteArray("<components>\n<component name='b' project='a' type='c' version='1'>\n")
        << "expected \"<component project='\"";
    QTest::newRow("text after the end")
        << QByteArray("<components>\n</components>\n") << "unexpected text";
}

void TestVelkClient::readerRefusesOtherText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    ComponentsFile file;
    std::string error;
    // parse reads an in-memory string, whereas load, used above, reads from a path.
    QVERIFY(!ComponentsReader::parse(text.toStdString(), &file, &error));
    // Only the expected fragment has to appear in the message; the full error is printed if it is
    // missing.
    QVERIFY2(QString::fromStdString(error).contains(expected), error.c_str());
}

QString TestVelkClient::installClient(const QTemporaryDir& dir)
{
    // A copy of its own, since the client reads components.xml beside itself.
    const QString program = dir.filePath("app/velk");
    // The app directory is made first, since QFile::copy does not create missing directories.
    QDir().mkpath(dir.filePath("app"));
    QFile::copy(VELK_CLIENT, program);
    return program;
}

QByteArray TestVelkClient::run(const QString& program, const QStringList& args, const QString& home,
                               int* exitCode, QByteArray* err)
{
    QProcess process;
    // HOME is replaced so the client looks for plugin files under the test's own directory and
    // never in the real home.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    process.setProcessEnvironment(env);
    process.start(program, args);
    process.waitForFinished(30000);
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (err != nullptr) {
        *err = process.readAllStandardError();
    }
    return process.readAllStandardOutput();
}

void TestVelkClient::printsTheQueryOfItsComponentFiles()
{
    QTemporaryDir dir;
    const QString velk = installClient(dir);
    const QString home = dir.filePath("home");

    ComponentsFile app;
    app.addComponent(Component("velk", "core", "app", "1.0", "", "", "", "", ""));
    QVERIFY(app.save(dir.filePath("app/components.xml").toStdString()));
    ComponentsFile plugin;
    plugin.addComponent(Component("velk", "smileys", "plugin", "1.5", "", "", "", "", ""));
    // The plugin file goes under HOME/.Velk/plugins/smileys, where the client is expected to find
    // it beside the app's own file.
    QDir().mkpath(home + "/.Velk/plugins/smileys");
    QVERIFY(plugin.save((home + "/.Velk/plugins/smileys/components.xml").toStdString()));

    // The expected query adds the app file first and then the plugin, and the client prints it
    // followed by one newline.
    KitoUpdaterClient expected;
    expected.addRequest(app);
    expected.addRequest(plugin);
    int status = 0;
    QCOMPARE(run(velk, {"-updatequery"}, home, &status),
             QByteArray::fromStdString(expected.getQuery()) + "\n");
    QCOMPARE(status, 0);

    // Given files replace the default ones.
    const QString other = dir.filePath("other.xml");
    QVERIFY(sampleSet().save(other.toStdString()));
    KitoUpdaterClient fromOther;
    fromOther.addRequest(sampleSet());
    // With -components given, only that file is queried; neither the app file nor the plugin file
    // appears in the query.
    QCOMPARE(run(velk, {"-updatequery", "-components", other}, home, &status),
             QByteArray::fromStdString(fromOther.getQuery()) + "\n");
    QCOMPARE(status, 0);
}

void TestVelkClient::registerReplacesOneComponent()
{
    QTemporaryDir dir;
    const QString velk = installClient(dir);
    const QString file = dir.filePath("app/components.xml");
    QVERIFY(sampleSet().save(file.toStdString()));

    int status = 0;
    // The arguments after -register are the file, then project, name, type, version and
    // description of the entry.
    run(velk, {"-register", file, "velk", "core", "app", "2.0", "New client"}, dir.path(), &status);
    QCOMPARE(status, 0);

    // Only the version and description should change; the other fields of velk/core/app are
    // expected to be kept as they were.
    ComponentsFile expected = sampleSet();
    expected.removeComponent("velk", "core", "app");
    expected.addComponent(Component("velk", "core", "app", "2.0", "New client", "(c) Velk",
                                    "Velk team", "http://velk.test/?a=1&b=2", "team@velk.test"));
    ComponentsFile back;
    std::string error;
    QVERIFY2(ComponentsReader::load(file.toStdString(), &back, &error), error.c_str());
    QVERIFY(sameComponents(expected, back));
}

void TestVelkClient::brokenComponentsFileFailsLoudly()
{
    QTemporaryDir dir;
    const QString velk = installClient(dir);
    const QString file = dir.filePath("app/components.xml");
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file stops in the middle of a component tag, so the reader cannot parse it.
        f.write("<components>\n<component project='velk'");
    }
    const QByteArray before = readFile(file);
    int status = 0;
    QByteArray err;
    // A broken file must give no standard output, status 1 and an error on stderr that names the
    // file's path.
    QCOMPARE(run(velk, {"-updatequery"}, dir.path(), &status, &err), QByteArray());
    QCOMPARE(status, 1);
    QVERIFY2(err.contains(file.toLocal8Bit()), err.constData());

    // Register on the unreadable file must also fail and leave its bytes exactly as before.
    run(velk, {"-register", file, "velk", "core", "app", "2.0"}, dir.path(), &status, &err);
    QCOMPARE(status, 1);
    QCOMPARE(readFile(file), before);
}

// Runs the tests with a core application only, as no GUI is needed.
QTEST_GUILESS_MAIN(TestVelkClient)
#include "tst_velkclient.moc"
