// A staged release through the reference server: real headless runs of velk-updater against
// velk-update-server on loopback while the publisher widens the release, pulls the brake and
// releases to everyone, each change taken up by a reload, never a restart.

#include "packagebuilder.h"
#include "rolloutbucket.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size() && f.commit();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One installation of the client at core 1.0, with its own home and state directory.
struct Installation
{
    Sandbox sandbox;

    QString stateDir() const { return sandbox.homeDir() + "/state"; }

    bool prepare(int bucket, QString* error)
    {
        sandbox.setClientOutput("<s><update><component project='velk' name='core' type='app' "
                                "version='1.0' /></update></s>");
        sandbox.writeAppFile("lib/libvelkcore.so", "core 1.0");
        QDir().mkpath(sandbox.homeDir() + "/tmp");
        const QString updater = sandbox.appDir() + "/velk-updater";
        if (::link(VELK_UPDATER, QFile::encodeName(updater).constData()) != 0 &&
            !QFile::copy(VELK_UPDATER, updater)) {
            *error = "cannot place the updater in " + sandbox.appDir();
            return false;
        }
        // The bucket the installation would have drawn, set so that the test knows it.
        return RolloutBucket(stateDir() + "/velk-updater", sandbox.appDir()).store(bucket, error);
    }

    // A whole headless run; its exit status and everything it printed.
    int run(quint16 queryPort, QByteArray* output)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", sandbox.homeDir());
        env.insert("XDG_STATE_HOME", stateDir());
        env.insert("TMPDIR", sandbox.homeDir() + "/tmp");
        env.insert("LANG", "C.UTF-8");
        env.insert("LC_ALL", "C.UTF-8");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(sandbox.appDir() + "/velk-updater",
                      {"-headless", "-server", QString("127.0.0.1:%1").arg(queryPort), "-root",
                       sandbox.appDir()});
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished(5000);
            *output = "the run did not end";
            return -1;
        }
        *output = process.readAll();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QByteArray core() const { return readFile(sandbox.appDir() + "/lib/libvelkcore.so"); }
};

} // namespace

class TestRollout : public QObject
{
    Q_OBJECT
private slots:
    void stagedReleaseWidensStopsAndFinishes();
};

void TestRollout::stagedReleaseWidensStopsAndFinishes()
{
    QTemporaryDir repo;
    QTemporaryDir release;
    QVERIFY(writeFile(release.filePath("lib/libvelkcore.so"), "core 2.1"));
    PackageBuilder::Options o;
    o.project = "velk";
    o.name = "core";
    o.type = "app";
    o.sourceDir = release.path();
    o.outputPath = repo.filePath("core-2.1.zip");
    QString error;
    QVERIFY2(PackageBuilder::build(o, nullptr, &error), qPrintable(error));
    const auto describe = [&](int share) {
        return writeFile(repo.filePath("core.component"),
                         QString("project: velk\nname: core\ntype: app\nversion: 2.1\n"
                                 "package: core-2.1.zip\nrollout: %1\n")
                             .arg(share)
                             .toUtf8());
    };
    QVERIFY(describe(10));

    QProcess server;
    server.start(VELK_UPDATE_SERVER, {"--workers", "1", repo.path()});
    QVERIFY(server.waitForReadyRead(20000));
    const QList<QByteArray> ports = server.readLine().trimmed().split(' ');
    QCOMPARE(ports.value(0), QByteArray("ports"));
    const quint16 queryPort = quint16(ports.value(1).toUInt());
    QByteArray serverLog;
    int reloads = 0;
    const auto reload = [&](int share) {
        if (!describe(share)) {
            return false;
        }
        ::kill(pid_t(server.processId()), SIGHUP);
        ++reloads;
        return QTest::qWaitFor(
            [&] {
                serverLog += server.readAllStandardError();
                return serverLog.count("reloaded") >= reloads;
            },
            20000);
    };

    Installation early; // in at 30 %
    Installation late;  // in only at 100 %
    QVERIFY2(early.prepare(2000, &error), qPrintable(error));
    QVERIFY2(late.prepare(5000, &error), qPrintable(error));
    const QByteArray heldLine =
        "core 2.1 is being released gradually; this installation is not in it yet";
    QByteArray output;

    // 10 %: neither installation is in; each says why, and finds no updates.
    for (Installation* installation : {&early, &late}) {
        QVERIFY2(installation->run(queryPort, &output) == 0, output.constData());
        QVERIFY2(output.contains(heldLine) && output.contains("No updates available."),
                 output.constData());
        QCOMPARE(installation->core(), QByteArray("core 1.0"));
    }

    // 30 %: the early installation updates, the late one still waits.
    QVERIFY(reload(30));
    QCOMPARE(early.run(queryPort, &output), 0);
    QVERIFY2(!output.contains(heldLine), output.constData());
    QCOMPARE(early.core(), QByteArray("core 2.1"));
    QCOMPARE(late.run(queryPort, &output), 0);
    QVERIFY2(output.contains(heldLine), output.constData());

    // The brake: nothing is offered, not even said to be coming.
    QVERIFY(reload(0));
    QCOMPARE(late.run(queryPort, &output), 0);
    QVERIFY2(!output.contains(heldLine) && output.contains("No updates available."),
             output.constData());
    QCOMPARE(late.core(), QByteArray("core 1.0"));

    // Released to everyone, by the same server process.
    QVERIFY(reload(100));
    QCOMPARE(late.run(queryPort, &output), 0);
    QCOMPARE(late.core(), QByteArray("core 2.1"));
    QCOMPARE(server.state(), QProcess::Running);
    // The late installation's history says once that 2.1 was held back, though it was
    // held back at two checks.
    const QStringList history =
        QString::fromUtf8(readFile(late.stateDir() + "/velk-updater/history"))
            .split('\n', Qt::SkipEmptyParts);
    QCOMPARE(history.filter("not offered yet").size(), 1);

    server.terminate();
    QVERIFY(server.waitForFinished(20000));
}

QTEST_GUILESS_MAIN(TestRollout)
#include "tst_rollout.moc"
