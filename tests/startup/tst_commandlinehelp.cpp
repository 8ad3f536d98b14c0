#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

// The real program, started without any display: help and version must not need one, and a
// bad command line must reach the terminal.
class TestCommandLineHelp : public QObject
{
    Q_OBJECT

private:
    struct Outcome
    {
        int status = -1;
        QString out;
        QString err;
    };

    static Outcome runWithoutDisplay(const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        QProcess process;
        process.setProcessEnvironment(env);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(QStringLiteral(VELK_UPDATER), arguments);
        Outcome outcome;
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
        QVERIFY2(outcome.out.startsWith(expected), qPrintable(outcome.out));
        QVERIFY2(outcome.err.isEmpty(), qPrintable(outcome.err));
    }

    void helpNamesEveryOption()
    {
        const Outcome outcome = runWithoutDisplay({QStringLiteral("--help")});
        for (const char* option : {"-q", "-headless", "-server", "-root", "--version"}) {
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
};

QTEST_GUILESS_MAIN(TestCommandLineHelp)
#include "tst_commandlinehelp.moc"
