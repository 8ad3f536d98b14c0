/*
 * Starts the built updater binary as a child process with every display variable removed and the C
 * locale, then checks its exit status, standard output and standard error. The cases cover help,
 * version, a usage error, --history, --clear-skips and windowed runs that cannot open a window.
 * runWithoutDisplay is the only launcher; each _data function feeds rows to the test of the same
 * name. The expected statuses are 0 for success, 2 for a bad command line and 9 for a windowed run
 * with no usable display.
 */
#include "offerchoices.h"
#include "update.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

// The real program, started without any display: help and version must not need one, and a
// bad command line must reach the terminal.
using Env = QMap<QString, QString>;

class TestCommandLineHelp : public QObject
{
    Q_OBJECT

private:
    // status stays -1 when the child timed out or did not exit normally.
    struct Outcome
    {
        int status = -1;
        QString out;
        QString err;
    };

    // extra: variables set on top of an environment without any display.
    static Outcome runWithoutDisplay(const QStringList& arguments,
                                     const QMap<QString, QString>& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // Extras are inserted after the removals, so a row can put DISPLAY or QT_QPA_PLATFORM
        // back.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        // The locale variables are set last, so no row can override them, and the texts are
        // compared under the C locale.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        QProcess process;
        process.setProcessEnvironment(env);
        // With standard input on the null device, a child that reads input gets end of file
        // instead of waiting on the test's terminal.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(QStringLiteral(VELK_UPDATER), arguments);
        Outcome outcome;
        // After 60 s, or on a crash, the child is killed and the default Outcome is returned:
        // status -1 with empty texts.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            return outcome;
        }
        outcome.status = process.exitCode();
        outcome.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        outcome.err = QString::fromLocal8Bit(process.readAllStandardError());
        return outcome;
    }

private slots:
    void answersWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("--help") << QStringList{"--help"} << "Usage: velk-updater";
        QTest::newRow("-h") << QStringList{"-h"} << "Usage: velk-updater";
        // -h wins even though the -server that follows it has no value, which on its own ends with
        // status 2.
        QTest::newRow("-h among others wins")
            << QStringList{"-q", "-h", "-server"} << "Usage: velk-updater";
        QTest::newRow("--version") << QStringList{"--version"} << "velk-updater 1.";
    }

    void answersWithoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        const Outcome outcome = runWithoutDisplay(arguments);
        QCOMPARE(outcome.status, 0);
        // Only the prefix is checked; the real output is shown on failure.
        QVERIFY2(outcome.out.startsWith(expected), qPrintable(outcome.out));
        QVERIFY2(outcome.err.isEmpty(), qPrintable(outcome.err));
    }

    void helpNamesEveryOption()
    {
        const Outcome outcome = runWithoutDisplay({QStringLiteral("--help")});
        for (const char* option :
             {"-q", "-headless", "-server", "-root", "--version", "--history", "--undo-last",
              "--clear-skips"}) {
            QVERIFY2(outcome.out.contains(QLatin1String(option)), option);
        }
    }

    // The error reaches the terminal even where no box can be shown, and nothing is started.
    void usageErrorOnTerminal()
    {
        const Outcome outcome = runWithoutDisplay({QStringLiteral("-server")});
        QCOMPARE(outcome.status, 2);
        QVERIFY(outcome.out.isEmpty());
        QVERIFY2(outcome.err.contains(QLatin1String("-server needs a value")),
                 qPrintable(outcome.err));
        QVERIFY2(outcome.err.contains(QLatin1String("Usage: velk-updater")),
                 qPrintable(outcome.err));
    }

    // --history prints the record of past updates from the user's state directory (and says
    // where it and the logs are, as --help does), without a display.
    void historyWithoutDisplay()
    {
        QTemporaryDir state;
        // XDG_STATE_HOME points at the temporary directory, so the updater's state lives in
        // <tmp>/velk-updater.
        const Env env{{"XDG_STATE_HOME", state.path()}};
        const QString dir = state.filePath("velk-updater");
        const QString where = QStringLiteral("Past updates are recorded in %1/history; the logs "
                                             "of the last 5 runs are in %1/logs.")
                                  .arg(dir);

        Outcome outcome = runWithoutDisplay({"--history"}, env);
        QCOMPARE(outcome.status, 0);
        // With no history file, the run still succeeds and prints where the history and logs are
        // kept.
        QCOMPARE(outcome.out, "No update has been recorded yet.\n" + where + "\n");

        QVERIFY(QDir().mkpath(dir));
        QFile history(dir + "/history");
        QVERIFY(history.open(QIODevice::WriteOnly));
        // The record is written by hand, with its time in UTC.
        history.write("2026-12-13T11:00:00Z  core  1.0 -> 2.0  installed\n");
        history.close();
        // The file keeps UTC; the user reads the time of their own zone.
        Env inWarsaw = env;
        // 11:00 UTC in December is 12:00 in Warsaw, which is then UTC+1 (CET), as the expected
        // line shows.
        inWarsaw.insert("TZ", "Europe/Warsaw");
        outcome = runWithoutDisplay({"--history"}, inWarsaw);
        QCOMPARE(outcome.status, 0);
        // A blank line separates the records from the closing note.
        QCOMPARE(outcome.out,
                 "2026-12-13 12:00:00 CET  core  1.0 -> 2.0  installed\n\n" + where + "\n");

        outcome = runWithoutDisplay({"--help"}, env);
        QVERIFY2(outcome.out.contains(where), qPrintable(outcome.out));
        QVERIFY(outcome.err.isEmpty());
    }

    // --clear-skips forgets the choices of the installation the updater lies in, and only
    // those, without a display.
    void clearSkipsWithoutDisplay()
    {
        QTemporaryDir state;
        const QString dir = state.path() + QStringLiteral("/velk-updater");
        const Env env{{QStringLiteral("XDG_STATE_HOME"), state.path()}};
        Update core("velk", "core", "app", "2", "", "", "", "", "", "", "", false, 0);
        // Both choice files share one state directory. mine uses the directory holding the updater
        // binary as its installation; other uses an unrelated directory.
        const OfferChoices mine(dir, QFileInfo(QStringLiteral(VELK_UPDATER)).path());
        const OfferChoices other(dir, state.path());
        QString error;
        QVERIFY2(mine.skip({&core}, &error) && other.skip({&core}, &error), qPrintable(error));

        const Outcome outcome = runWithoutDisplay({QStringLiteral("--clear-skips")}, env);
        QCOMPARE(outcome.status, 0);
        QVERIFY2(outcome.out.startsWith(QLatin1String("Skipped and postponed updates of ")),
                 qPrintable(outcome.out));
        // The choices for the updater's own installation are gone and the others remain.
        QVERIFY(!QFileInfo::exists(mine.file()));
        QVERIFY(QFileInfo::exists(other.file()));
    }

    // A windowed run that cannot open a window says so in one line and ends with a status of
    // its own, before it asks any server anything; unknown arguments are named, not obeyed.
    void windowedRunWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Env>("extra");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("ignored");
        // Every row is expected to stop before this server address is used.
        const QStringList local{"-server", "127.0.0.1:1"};
        QTest::newRow("mistyped --help, nothing set")
            << QStringList{"--hepl"} << Env{} << "no display is set"
            << "--hepl";
        // xcb is requested but DISPLAY has been removed, so the cause is still "no display is set"
        // and there are no unknown arguments.
        QTest::newRow("quiet, xcb asked for")
            << (QStringList{"-q"} + local) << Env{{"QT_QPA_PLATFORM", "xcb"}} << "no display is set"
            << QString();
        // Only "x" is expected to be reported as unknown; "-style fusion" is accepted. XAUTHORITY
        // is set to /dev/null.
        QTest::newRow("display that cannot be opened")
            << (QStringList{"x", "-root", "/nowhere"} + local + QStringList{"-style", "fusion"})
            << Env{{"DISPLAY", ":97"}, {"XAUTHORITY", "/dev/null"}}
            << "the display :97 cannot be opened"
            << "x";
    }

    void windowedRunWithoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Env, extra);
        QFETCH(QString, cause);
        QFETCH(QString, ignored);
        const Outcome outcome = runWithoutDisplay(arguments, extra);
        QCOMPARE(outcome.status, 9);
        // SkipEmptyParts drops the empty piece after the final line feed.
        QStringList lines = outcome.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (!ignored.isEmpty()) {
            QVERIFY2(!lines.isEmpty(), qPrintable(outcome.err));
            // When present, the unknown-arguments line comes before the failure line.
            QCOMPARE(lines.takeFirst(), "velk-updater: unknown arguments, ignored: " + ignored);
        }
        // Exactly one line must remain after that.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("velk-updater: cannot show the update windows: " + cause),
                 qPrintable(outcome.err));
        // The message must mention -headless as the way to run without windows.
        QVERIFY2(lines.first().contains(QLatin1String("-headless")), qPrintable(outcome.err));
    }
};

// The test runner itself starts without a GUI, so it runs where no display exists.
QTEST_GUILESS_MAIN(TestCommandLineHelp)
#include "tst_commandlinehelp.moc"
