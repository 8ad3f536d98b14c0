/*
 * Tests the updater's startup: command-line parsing, the refusal of symbolically linked toolkit
 * libraries, the status, boxes and first window each mode ends with, exceptions, the Polish
 * catalogues, the statuses of a windowed install that rolls back, and cancelling the check window.
 * Most tests build a StartupFixture, tell its local test server what to answer, and start a run
 * through f.run or f.runWithArguments. The fixture records the prompt boxes as "kind|title|text"
 * in promptLog, the output lines in lines, and the first window opened in firstWindow. Hooks let a
 * test replace the engine's preparation, the first window, the check feedback or the system locale
 * before the run starts.
 */
#include "../install/packagemaker.h"
#include "checkfeedback.h"
#include "commandline.h"
#include "exitstatus.h"
#include "faultpoint.h"
#include "startupfixture.h"
#include "stopsignals.h"
#include "velkresources.h"
#include "velkupdaterengine.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWidget>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <stdexcept>

#include <unistd.h>

namespace {

// The whole text of the critical box a run shows when the guard finds a linked library.
const QString symlinkText = QStringLiteral("Detected symlinks to qt library. Aborting updater!");
// The text of the information box a windowed run shows when nothing is offered; quiet runs show no
// box.
const QString noUpdatesText = QStringLiteral("No updates available.");
// The refused connection names the server; the port differs from run to run.
const QString connectText = QStringLiteral("The update server 127.0.0.1 (port ");

// Order matters: when several of these are links, the one earliest in this list is reported. For
// links to WebKit, Core and OpenGL, the guard reports OpenGL, because it comes before the other
// two here.
const QStringList guarded = {"libphonon.so.4",  "libQtGui.so.4",  "libQtOpenGL.so.4",
                             "libQtXml.so.4",   "libQtCore.so.4", "libQtNetwork.so.4",
                             "libQtWebKit.so.4"};

// Binds an ephemeral loopback port and returns its number after the listener is destroyed, so a
// connection to it finds nobody listening unless something else takes the port in between.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // free again once probe is gone
}

// Makes stopAtFirstChange send its signal once per install; windowedInstallOutcomes sets it back
// to false before each one.
std::atomic<bool> stopSent{false};

// At the first change to the user's files, a SIGTERM to the whole process, as a logout sends
// it; the kernel picks the thread. Returns once the stop has been noted.
void stopAtFirstChange()
{
    // exchange returns the old value, so only the first change signals; later fault points in the
    // same install pass straight through.
    if (!stopSent.exchange(true)) {
        ::kill(::getpid(), SIGTERM);
        // Because any thread may run the handler, this waits until the stop is recorded, so the
        // install step that follows already sees the request.
        while (!StopSignals::requested()) {
            QThread::yieldCurrentThread();
        }
    }
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void guard_data();
    void guard();
    void outcomes_data();
    void outcomes();
    void exceptions_data();
    void exceptions();
    void catalogueEntries_data();
    void catalogueEntries();
    void catalogueChoice_data();
    void catalogueChoice();
    void toolkitCatalogueFollows();
    void windowedInstallOutcomes_data();
    void windowedInstallOutcomes();
    void checkingWindowCancels_data();
    void checkingWindowCancels();
};

// Runs once before all test functions, so everything it sets up is in place before the first one.
void TestStartup::initTestCase()
{
    initVelkResources();
}

// Rows check that only an exact "-q" counts as quiet, and cover the -server forms. A host alone
// gets port 443, brackets around an IPv6 address are dropped, and errors are matched as parts of
// the message.
void TestStartup::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the program name
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<bool>("headless");
    QTest::addColumn<QString>("server"); // "host:port", empty when not given
    QTest::addColumn<QString>("error");  // a part of the message

    QTest::newRow("nothing") << QStringList{} << true << false << false << ""
                             << "";
    QTest::newRow("-q alone") << QStringList{"-q"} << true << true << false << ""
                              << "";
    QTest::newRow("-q among others") << QStringList{"x", "-q", "y"} << true << true << false << ""
                                     << "";
    QTest::newRow("-Q") << QStringList{"-Q"} << true << false << false << ""
                        << "";
    QTest::newRow("-q1") << QStringList{"-q1"} << true << false << false << ""
                         << "";
    QTest::newRow("--q") << QStringList{"--q"} << true << false << false << ""
                         << "";
    QTest::newRow("q") << QStringList{"q"} << true << false << false << ""
                       << "";
    // The value after -root must not be read as an option of its own; the -q after it still
    // counts.
    QTest::newRow("-root and its directory are left alone")
        << QStringList{"-root", "/opt/velk", "-q"} << true << true << false << ""
        << "";
    QTest::newRow("-headless") << QStringList{"-headless", "-q"} << true << true << true << ""
                               << "";
    QTest::newRow("server host only") << QStringList{"-server", "staging.example"} << true << false
                                      << false << "staging.example:443"
                                      << "";
    QTest::newRow("server host and port")
        << QStringList{"-server", "127.0.0.1:8443"} << true << false << false << "127.0.0.1:8443"
        << "";
    QTest::newRow("server IPv6 in brackets")
        << QStringList{"-server", "[::1]:9000"} << true << false << false << "::1:9000"
        << "";
    // A bare IPv6 address is not split at its colons: "::1" is the whole host, and it gets port
    // 443.
    QTest::newRow("server bare IPv6")
        << QStringList{"-server", "::1"} << true << false << false << "::1:443"
        << "";
    QTest::newRow("-server without value")
        << QStringList{"-server"} << false << false << false << ""
        << "-server needs a value";
    // A value that starts with '-' counts as missing, so the option after it is not taken as the
    // server.
    QTest::newRow("-server followed by an option")
        << QStringList{"-server", "-q"} << false << false << false << ""
        << "-server needs a value";
    QTest::newRow("port not a number")
        << QStringList{"-server", "host:https"} << false << false << false << ""
        << "\"https\" is not a port number";
    // The port must be all digits from 1 to 65535: "0", "65536" and "+80" are all refused.
    QTest::newRow("port zero") << QStringList{"-server", "host:0"} << false << false << false << ""
                               << "is not a port number";
    QTest::newRow("port too large")
        << QStringList{"-server", "host:65536"} << false << false << false << ""
        << "is not a port number";
    QTest::newRow("port with a sign")
        << QStringList{"-server", "host:+80"} << false << false << false << ""
        << "is not a port number";
    QTest::newRow("port missing after colon")
        << QStringList{"-server", "host:"} << false << false << false << ""
        << "port after";
    QTest::newRow("empty host") << QStringList{"-server", ":80"} << false << false << false << ""
                                << "host name is empty";
    QTest::newRow("server twice") << QStringList{"-server", "a", "-server", "b"} << false << false
                                  << false << ""
                                  << "more than once";
}

// Parses with a program path in front, as argv has one. A failed parse is checked only by its
// message, and a successful one by its flags and server.
void TestStartup::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, ok);
    QFETCH(bool, quiet);
    QFETCH(bool, headless);
    QFETCH(QString, server);
    QFETCH(QString, error);

    StartupOptions options;
    QString message;
    QCOMPARE(StartupOptions::parse(QStringList{"/opt/velk/velk-updater"} + arguments, &options,
                                   &message),
             ok);
    if (!ok) {
        QVERIFY2(message.contains(error), qPrintable(message));
        return;
    }
    QCOMPARE(options.quiet, quiet);
    QCOMPARE(options.headless, headless);
    QCOMPARE(options.serverGiven, !server.isEmpty());
    if (options.serverGiven) {
        // Host and port are joined with a colon, so "[::1]:9000" is expected as "::1:9000".
        QCOMPARE(QStringLiteral("%1:%2").arg(options.serverHost).arg(options.serverPort), server);
    }

    // The application object is chosen before the arguments are read in full.
    QList<QByteArray> bytes{"velk-updater"};
    // UTF-8 copies are kept in bytes, and argv holds pointers into them. The list is not changed
    // afterwards, so those pointers stay valid for the call.
    for (const QString& a : arguments) {
        bytes << a.toUtf8();
    }
    QVector<char*> argv;
    for (QByteArray& b : bytes) {
        argv << b.data();
    }
    // wantsHeadless reads the raw argv, because it runs before any application object exists; it
    // must agree with the full parse.
    QCOMPARE(StartupOptions::wantsHeadless(argv.size(), argv.data()), headless);
}

// Each row makes links, dangling links, plain files or unguarded links in qt_libs, or removes
// qt_libs. It then expects the file name of the first guarded link, or an empty name when the
// guard passes.
void TestStartup::guard_data()
{
    QTest::addColumn<QStringList>("links");  // guarded names made symbolic links to a file
    QTest::addColumn<QStringList>("others"); // "dangling:NAME", "file:NAME", "noqtlibs"
    QTest::addColumn<QString>("reported");   // the first link found, empty if the guard passes

    for (const QString& name : guarded) {
        QTest::newRow(qPrintable("link " + name)) << QStringList{name} << QStringList{} << name;
    }
    QTest::newRow("first in the guarded order wins")
        << QStringList{"libQtWebKit.so.4", "libQtCore.so.4", "libQtOpenGL.so.4"} << QStringList{}
        << "libQtOpenGL.so.4";
    // A link whose target does not exist is not reported.
    QTest::newRow("dangling link passes")
        << QStringList{} << QStringList{"dangling:libQtCore.so.4"} << "";
    QTest::newRow("plain files pass")
        << QStringList{} << QStringList{"file:libQtCore.so.4", "file:libQtGui.so.4"} << "";
    QTest::newRow("unguarded link passes")
        << QStringList{} << QStringList{"link:libQtSql.so.4"} << "";
    QTest::newRow("no qt_libs directory") << QStringList{} << QStringList{"noqtlibs"} << "";
}

// Checks the finder directly first, then a whole run. A found link must stop the run before the
// client program starts or the server is contacted.
void TestStartup::guard()
{
    QFETCH(QStringList, links);
    QFETCH(QStringList, others);
    QFETCH(QString, reported);

    StartupFixture f;
    f.markClientRuns();
    const QString libs = f.sandbox.appDir() + "/qt_libs/";
    // Every link made below points at this real file, so only the link itself can make the guard
    // report.
    const QString real = f.sandbox.writeAppFile("real-lib.so", "ELF");
    for (const QString& name : links) {
        QVERIFY(QFile::link(real, libs + name));
    }
    for (const QString& other : others) {
        // Takes the text after the first colon; for "noqtlibs" it is empty and not used.
        const QString name = other.section(':', 1);
        if (other.startsWith("dangling:")) {
            QVERIFY(QFile::link(libs + "missing-target.so", libs + name));
        } else if (other.startsWith("file:")) {
            f.sandbox.writeAppFile("qt_libs/" + name, "ELF");
        } else if (other.startsWith("link:")) {
            QVERIFY(QFile::link(real, libs + name));
        } else if (other == "noqtlibs") {
            QVERIFY(QDir(libs).removeRecursively());
        }
    }

    // QFileInfo of an empty path has an empty file name, which matches the rows where the guard
    // passes.
    QCOMPARE(QFileInfo(findLinkedToolkitLibrary(f.sandbox.appDir())).fileName(), reported);

    const int status = f.run({});
    if (reported.isEmpty()) {
        QCOMPARE(status, 0);
        QCOMPARE(f.promptLog(), QStringList{"information|Update|" + noUpdatesText});
        QVERIFY(f.clientRan());
        return;
    }
    // A refusal ends with status 1 and exactly one critical box.
    QCOMPARE(status, 1);
    QCOMPARE(f.promptLog(), QStringList{"critical|Update|" + symlinkText});
    // Refused before anything ran: no client program, no connection.
    QVERIFY(!f.clientRan());
    QCOMPARE(f.server.connectionCount(), 0);
}

// The expected statuses are 0 for nothing offered or a check failure in a windowed box, 3 for a
// check failure in quiet or headless runs, 2 for a bad command line, and 42 where a first window
// opened.
void TestStartup::outcomes_data()
{
    QTest::addColumn<QStringList>("arguments");
    // "offer", "none", "refused", "bad"; "held": core released to no installation yet, a
    // plug-in whole; "critical held": the same, core critical; "all held": core alone, held.
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("window");

    const QStringList noUpdatesBox{"information|Update|" + noUpdatesText};
    // Only the start of the message is fixed, because the port is chosen at run time; messages are
    // compared by prefix.
    const QStringList checkFailedBox{"critical|Check updates|" + connectText};

    QTest::newRow("no updates") << QStringList{} << "none" << 0 << noUpdatesBox << "";
    QTest::newRow("no updates, quiet") << QStringList{"-q"} << "none" << 0 << QStringList{} << "";
    QTest::newRow("no updates, headless")
        << QStringList{"-headless"} << "none" << 0 << noUpdatesBox << "";
    QTest::newRow("no updates, headless quiet")
        << QStringList{"-headless", "-q"} << "none" << 0 << QStringList{} << "";
    QTest::newRow("check failed") << QStringList{} << "refused" << 0 << checkFailedBox << "";
    // A quiet windowed run shows no box, so the failure can only be seen in its status.
    QTest::newRow("check failed, quiet: no box, the status tells")
        << QStringList{"-q"} << "refused" << 3 << QStringList{} << "";
    QTest::newRow("check failed, headless quiet keeps its line")
        << QStringList{"-headless", "-q"} << "refused" << 3 << checkFailedBox << "";
    QTest::newRow("check failed, headless")
        << QStringList{"-headless"} << "refused" << 3 << checkFailedBox << "";
    QTest::newRow("updates: changelog first, event loop's result")
        << QStringList{} << "offer" << 42 << QStringList{} << "changelog";
    QTest::newRow("updates, quiet: download first")
        << QStringList{"x", "-q", "y"} << "offer" << 42 << QStringList{} << "download";
    // A release held back is no update: only the plug-in is offered, and headless and quiet
    // runs say why core is not.
    QTest::newRow("held back: the plug-in alone")
        << QStringList{} << "held" << 42 << QStringList{} << "changelog";
    QTest::newRow("held back, quiet") << QStringList{"-q"} << "held" << 42 << QStringList{}
                                      << "download";
    QTest::newRow("everything held back: no updates")
        << QStringList{} << "all held" << 0 << noUpdatesBox << "";
    QTest::newRow("everything held back, quiet: no window, the line says why")
        << QStringList{"-q"} << "all held" << 0 << QStringList{} << "";
    QTest::newRow("a critical update is not held back, quiet")
        << QStringList{"-q"} << "critical held" << 42 << QStringList{} << "download";
    // The box starts with the critical title; outcomes also checks that it names -server and shows
    // the usage.
    QTest::newRow("bad command line")
        << QStringList{"-server"} << "bad" << 2 << QStringList{"critical|Update|"} << "";
    // Port 99999 is above 65535, so parsing fails even with -headless.
    QTest::newRow("bad command line, headless")
        << QStringList{"-headless", "-server", "h:99999"} << "bad" << 2
        << QStringList{"critical|Update|"} << "";
}

void TestStartup::outcomes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, server);
    QFETCH(int, status);
    QFETCH(QStringList, messages);
    QFETCH(QString, window);

    StartupFixture f;
    f.markClientRuns();
    // "held" rows add rollout 0 to core so this installation is outside the release; "critical
    // held" also marks core critical.
    QByteArray core = StartupFixture::offer("core", "http://127.0.0.1:1/core.zip");
    // endsWith matches "held", "critical held" and "all held", so all three get the rollout
    // element.
    if (server.endsWith("held")) {
        core.replace("</request>", "<rollout>0</rollout></request>");
    }
    if (server == "critical held") {
        core.replace("</request>", "<critical>true</critical></request>");
    }
    if (server == "all held") {
        f.answerWith(core);
    } else if (server != "none") {
        // Core, an entry for x with <latest/>, and the plug-in: two offers, so a window gets 2
        // updates, or 1 when core is held back.
        f.answerWith(core + "<request name=\"x\"><latest/></request>" +
                     StartupFixture::offer("plugin", "http://127.0.0.1:1/plugin.zip"));
    }

    int result = 0;
    // The closed port gives a refused connection. runWithArguments takes the list as given, so
    // this row's -server is the only one.
    if (server == "refused") {
        result = f.runWithArguments(
            QStringList{"-server", QStringLiteral("127.0.0.1:%1").arg(closedPort())} + arguments);
    } else if (server == "bad") {
        result = f.runWithArguments(arguments);
    } else {
        result = f.run(arguments);
    }

    QCOMPARE(result, status);
    const QStringList log = f.promptLog();
    // First the number of boxes, then each box by prefix, in order.
    QCOMPARE(log.size(), messages.size());
    for (int i = 0; i < log.size(); ++i) {
        QVERIFY2(log.at(i).startsWith(messages.at(i)), qPrintable(log.at(i)));
    }
    QCOMPARE(f.firstWindow, window);
    if (!window.isEmpty()) {
        // For "held", only the plug-in is offered, so 1. For "critical held", the critical core is
        // not held back, so 2.
        QCOMPARE(f.windowUpdates, server == "held" ? 1 : 2);
    }
    // Said where nobody watches the windows, only of what is really held back.
    const bool heldBack = server == "held" || server == "all held";
    // The gradual-release line appears only when core is really held and -q is given; a critical
    // core produces no such line.
    QCOMPARE(f.lines.filter("is being released gradually"),
             heldBack && arguments.contains("-q")
                 ? QStringList{"core 2 is being released gradually; this installation is not in "
                               "it yet"}
                 : QStringList());
    // A bad command line is refused before the client program starts, and its box names the option
    // and shows the usage.
    if (server == "bad") {
        QVERIFY(!f.clientRan());
        QVERIFY2(log.at(0).contains("-server") && log.at(0).contains("Usage:"),
                 qPrintable(log.at(0)));
    }
}

// "check" throws from engine preparation and "window" from the first window. A standard exception
// must end in one critical box with its text, and any other exception in none.
void TestStartup::exceptions_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("standard");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("standard exception from the check")
        << "check" << true << QStringList{QString::fromUtf8("critical|Update|caf\xc3\xa9 x")};
    QTest::newRow("standard exception from the first window")
        << "window" << true << QStringList{QString::fromUtf8("critical|Update|caf\xc3\xa9 x")};
    QTest::newRow("other exception: no box") << "check" << false << QStringList{};
}

void TestStartup::exceptions()
{
    QFETCH(QString, where);
    QFETCH(bool, standard);
    QFETCH(QStringList, messages);

    StartupFixture f;
    f.answerWith(StartupFixture::offer("core", "http://127.0.0.1:1/core.zip"));
    auto raise = [standard] {
        if (standard) {
            // The byte after "caf" is Latin-1, and the expected box shows the same accented text
            // decoded from UTF-8, so what() must be read as Latin-1.
            throw std::runtime_error("caf\xe9 x"); // what() is read as Latin-1
        }
        // An int is not a std::exception, so there is no text to show; the run still ends with
        // status 1.
        throw 7;
    };
    if (where == "check") {
        // Keeps the fixture's own preparation and calls it first, so the engine is set up as usual
        // before the throw.
        const auto prepare = f.hooks.prepareEngine;
        f.hooks.prepareEngine = [prepare, raise](VelkUpdaterEngine& e) {
            prepare(e);
            raise();
        };
    } else {
        f.hooks.openFirstWindow = [raise](VelkUpdaterEngine*, bool) { raise(); };
    }
    QCOMPARE(f.run({}), 1);
    QCOMPARE(f.promptLog(), messages);
}

// Each row looks up context, source and disambiguation in the bundled Polish catalogue. Form
// entries use no disambiguation.
void TestStartup::catalogueEntries_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("polish");

    const char* t = "translation";
    QTest::newRow("title, program update") << t << "Update"
                                           << "program update"
                                           << "Aktualizuj";
    QTest::newRow("title, nc") << t << "Update"
                               << "nc"
                               << "Aktualizuj";
    // There is no "nc" entry for this text, so the lookup falls back to the entry without
    // disambiguation.
    QTest::newRow("message under nc falls back to the plain entry") << t << "No updates available."
                                                                    << "nc"
                                                                    << "Brak nowych aktualizacji.";
    QTest::newRow("check title") << t << "Check updates"
                                 << "nc"
                                 << "Sprawdź aktualizacje";
    QTest::newRow("communication error")
        << t
        << "An error occurred while communicating with the update server. Check your internet "
           "connection."
        << "nc"
        << "Wystąpił błąd podczas komunikacji z serwerem aktualizacji. Sprawdź swoje połączenie "
           "internetowe.";
    QTest::newRow("formerly untranslated entry") << t << "Wrong project!"
                                                 << "nc"
                                                 << "Nieprawidłowy projekt!";
    // The trailing space must survive in both the source and the translation, since text is
    // appended after it.
    QTest::newRow("trailing blank kept") << t << "Failed installing package "
                                         << "nc"
                                         << "Błąd podczas instalowania pakietu ";
    QTest::newRow("download error button") << t << "Try again"
                                           << "nc"
                                           << "Spróbuj ponownie";
    QTest::newRow("check feedback") << t << "Checking for updates…"
                                    << "nc"
                                    << "Sprawdzanie aktualizacji…";
    QTest::newRow("nc-only entry") << t << "%1 of %2, %3/s, %4 left"
                                   << "nc"
                                   << "%1 z %2, %3/s, pozostało %4";
    // The progress lines of a headless run, which a Polish log shows in Polish too.
    QTest::newRow("headless offer") << t << "Offered: %1 %2"
                                    << "nc"
                                    << "Dostępne: %1 %2";
    QTest::newRow("headless download") << t << "Download: %1%"
                                       << "nc"
                                       << "Pobieranie: %1%";
    QTest::newRow("headless end") << t << "Installation complete"
                                  << "nc"
                                  << "Aktualizacje zainstalowane pomyślnie";
    QTest::newRow("install window, rollback") << t << "Undoing the update…"
                                              << "nc"
                                              << "Cofanie aktualizacji…";
    QTest::newRow("hide details") << t << "Hide details"
                                  << "nc"
                                  << "Ukryj szczegóły";
    QTest::newRow("form: changelog") << "Updater_Changelog_MainWindow"
                                     << "Download later"
                                     << ""
                                     << "Pobierz później";
    QTest::newRow("form: install title") << "Updater_Install_MainWindow"
                                         << "Velk IM update"
                                         << ""
                                         << "Aktualizacja komunikatora Velk";
    QTest::newRow("form: summary") << "Updater_Summary_MainWindow"
                                   << "Installation complete"
                                   << ""
                                   << "Aktualizacje zainstalowane pomyślnie";
}

void TestStartup::catalogueEntries()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, comment);
    QFETCH(QString, polish);

    // The translator is local; a QTranslator removes itself from the application when destroyed,
    // so it affects no other test.
    QTranslator translator;
    QVERIFY(translator.load(":/languages/velk_pl_PL.qm"));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    const QByteArray c = comment.toUtf8();
    // An empty comment is passed as nullptr, so the lookup uses no disambiguation.
    QCOMPARE(QCoreApplication::translate(context.toUtf8().constData(), source.toUtf8().constData(),
                                         comment.isEmpty() ? nullptr : c.constData()),
             polish);
}

void TestStartup::catalogueChoice_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // With a Polish locale both the title and the text come from the bundled catalogue; with
    // German both stay English.
    QTest::newRow("Polish user gets the bundled catalogue")
        << QLocale(QLocale::Polish, QLocale::Poland) << "Aktualizuj"
        << "Brak nowych aktualizacji.";
    QTest::newRow("other locales stay English")
        << QLocale(QLocale::German, QLocale::Germany) << "Update"
        << "No updates available.";
}

void TestStartup::catalogueChoice()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, title);
    QFETCH(QString, text);

    StartupFixture f;
    // The locale is injected through the hooks instead of being read from the system.
    f.hooks.systemLocale = locale;
    QCOMPARE(f.run({}), 0);
    QCOMPARE(f.promptLog(), QStringList{"information|" + title + "|" + text});
    // The catalogue is gone with the run.
    QCOMPARE(QCoreApplication::translate("translation", "Update", "program update"),
             QStringLiteral("Update"));
}

// The toolkit's catalogue is found by language in the directories given, the first that has
// one winning; with the system's Polish catalogue the standard buttons read Polish.
void TestStartup::toolkitCatalogueFollows()
{
    QTemporaryDir empty;
    QTemporaryDir shipped;
    QVERIFY(empty.isValid() && shipped.isValid());
    // The project's catalogue is copied under the toolkit's file name; only the name and language
    // are needed to find it.
    QVERIFY(QFile::copy(":/languages/velk_pl_PL.qm", shipped.filePath("qtbase_pl.qm")));
    const QLocale polish(QLocale::Polish, QLocale::Poland);

    QTranslator translator;
    // Empty directory: nothing found. German in the shipped directory: no matching file. Both
    // directories: the first has none, so the second wins.
    QVERIFY(!loadToolkitCatalogue(translator, polish, {empty.path()}));
    QVERIFY(!loadToolkitCatalogue(translator, QLocale(QLocale::German), {shipped.path()}));
    QVERIFY(loadToolkitCatalogue(translator, polish, {empty.path(), shipped.path()}));
    QCOMPARE(QFileInfo(translator.filePath()).fileName(), QStringLiteral("qtbase_pl.qm"));

    // This part needs the real toolkit catalogue from the system translations path, so it is
    // skipped where that file is absent.
    const QString system = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFile::exists(system + "/qtbase_pl.qm")) {
        QSKIP("the toolkit's Polish catalogue is not installed (qt6-translations-l10n)");
    }
    QTranslator own;
    QTranslator toolkit;
    // Both translators are local and removed when destroyed. While they are installed, the
    // toolkit's Cancel must read Polish.
    QVERIFY(installCatalogues(own, toolkit, polish));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Anuluj"));
}

// A windowed run that a stop signal rolled back, or whose rollback failed, ends with the
// status that tells so, although the quit that follows ends the event loop like any other.
void TestStartup::windowedInstallOutcomes_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("status");
    // Cast to int because the column is int and the statuses are ExitStatus values.
    QTest::newRow("stop signal") << "signal" << int(ExitStatus::InstallRolledBack);
    QTest::newRow("rollback failed") << "rollback" << int(ExitStatus::RollbackFailed);
}

void TestStartup::windowedInstallOutcomes()
{
    QFETCH(QString, how);
    QFETCH(int, status);
    StartupFixture f;
    f.answerWith(StartupFixture::offer("core", "http://127.0.0.1:1/core.zip") +
                 StartupFixture::offer("ui", "http://127.0.0.1:1/ui.zip"));
    // Version 1 on disk; the core package writes version 2, so the file shows whether the rollback
    // restored it.
    f.sandbox.writeAppFile(QStringLiteral("readme.txt"), "version 1");
    const bool signal = how == QLatin1String("signal");
    bool installed = true;
    f.hooks.openFirstWindow = [&](VelkUpdaterEngine* e, bool) {
        if (!signal) {
            // The backups vanish when the package has failed, before the rollback starts.
            const QDir state(f.sandbox.appDir() + QStringLiteral("/.velk-update"));
            // Deleting the run backups when a package fails leaves the rollback nothing to
            // restore, so it fails.
            QObject::connect(e, &VelkUpdaterEngine::packageFailed, [state] {
                for (const QString& run : state.entryList({QStringLiteral("run-*")}, QDir::Dirs)) {
                    QDir(state.filePath(run)).removeRecursively();
                }
            });
        }
        // Two packages at work-dir indexes 0 and 1; ui fails after writing its entries, so the
        // install cannot succeed in either row.
        PackageRecipe::make("core")
            .add("", "readme.txt", "version 2")
            .writeIntoWorkDir(e->getWorkDir(), 0);
        PackageRecipe::make("ui")
            .add("", "ui.txt", "ui")
            .failAfterEntries()
            .writeIntoWorkDir(e->getWorkDir(), 1);
        // Reset so this install's first change signals again. The hook is cleared after
        // installUpdates, so nothing later sends a stop.
        stopSent = false;
        FaultPoint::hook = signal ? stopAtFirstChange : nullptr;
        e->installUpdates();
        FaultPoint::hook = nullptr;
        installed = e->isInstallSucceeded();
    };
    // The environment is built here instead of through f.run, so stop-signal handling can be
    // turned on; the server option points at the fixture's server.
    RunEnvironment env =
        f.sandbox.environment(&f.prompt, {QStringLiteral("-server"),
                                          QStringLiteral("127.0.0.1:%1").arg(f.server.port())});
    env.handleStopSignals = true;

    QCOMPARE(runStartup(env, f.hooks), status);
    QVERIFY(!installed);
    // After a signal, the rollback must have restored version 1 of the readme.
    if (signal) {
        QCOMPARE(Sandbox::snapshot(f.sandbox.appDir()).value(QStringLiteral("readme.txt")),
                 QByteArray("version 1"));
    }
}

// Closing the "Checking for updates" window, or Escape in it, cancels the check at once and
// ends the run without a word; Enter does nothing there.
void TestStartup::checkingWindowCancels_data()
{
    // "enter" presses Return first, which must leave the window open, and then Escape.
    QTest::addColumn<QString>("how");
    QTest::newRow("Esc") << "escape";
    QTest::newRow("window closed") << "close";
    QTest::newRow("Enter, then Esc") << "enter";
}

void TestStartup::checkingWindowCancels()
{
    QFETCH(QString, how);
    StartupFixture f;
    // A silent server never answers, so the check stays open until it is cancelled.
    UpdateTestServer::Script silent;
    silent.behaviour = UpdateTestServer::Behaviour::Silent;
    f.server.setScript(silent);
    // Makes the run show a CheckFeedback window during the check.
    f.hooks.checkFeedback = [](VelkUpdaterEngine* e) -> QObject* { return new CheckFeedback(e); };

    bool stayedOpen = true;
    // Used as the timers' context: once it is destroyed at the end of the test, a pending poll is
    // dropped instead of calling act on dead locals.
    QObject guard;
    // From the check's own event loop, once the window is up and the server is waited for.
    std::function<void()> act = [&] {
        QWidget* checking = nullptr;
        // Takes a visible top-level window with the check window's object name; hidden ones are
        // ignored.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("Updater_Check_MainWindow") && w->isVisible()) {
                checking = w;
            }
        }
        if (checking == nullptr || f.server.connectionCount() == 0) {
            QTimer::singleShot(10, &guard, act);
            return;
        }
        if (how == QLatin1String("enter")) {
            QTest::keyClick(checking, Qt::Key_Return);
            stayedOpen = checking->isVisible();
        }
        if (how == QLatin1String("close")) {
            checking->close();
        } else {
            QTest::keyClick(checking, Qt::Key_Escape);
        }
    };
    // The first poll is queued, so it runs inside the event loop that f.run starts.
    QTimer::singleShot(0, &guard, act);

    // A cancelled check ends with status 0, no box and no first window.
    QCOMPARE(f.run({}), 0);
    QVERIFY(stayedOpen);
    // Before the read limit ran out, which would have shown the check's error box.
    QCOMPARE(f.promptLog(), QStringList());
    QCOMPARE(f.firstWindow, QString());
    // Cancelling must close the connection to the server; QTRY waits for it to happen.
    QTRY_COMPARE(f.server.disconnectionCount(), 1);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
