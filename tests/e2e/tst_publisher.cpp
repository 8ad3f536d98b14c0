// The publisher's setup at work: HAProxy in TCP mode in front of two velk-update-server
// processes, nginx serving the packages, and real headless runs of velk-updater through them
// while one server is stopped (SIGTERM) and the repository is replaced and reloaded (SIGHUP).
// Checks made beside the updaters count every failure the balancer lets through.

#include "packagebuilder.h"
#include "rawcheck.h"
#include "sandbox.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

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

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

bool accepts(quint16 port)
{
    QTcpSocket knock;
    knock.connectToHost(QHostAddress::LocalHost, port);
    return knock.waitForConnected(200);
}

// One release of the client's core in the repository: its package and its description,
// the description written last, as a copy-then-rename would leave it.
bool publish(const QString& repo, const QString& version, QString* error)
{
    QTemporaryDir release;
    if (!writeFile(release.filePath("lib/libvelkcore.so"), "core " + version.toUtf8())) {
        *error = "cannot write the release";
        return false;
    }
    PackageBuilder::Options o;
    o.project = "velk";
    o.name = "core";
    o.type = "app";
    o.sourceDir = release.path();
    o.outputPath = QString("%1/core-%2.zip").arg(repo, version);
    o.level = 1;
    if (!PackageBuilder::build(o, nullptr, error)) {
        return false;
    }
    return writeFile(repo + "/core.component",
                     QString("project: velk\nname: core\ntype: app\nversion: %1\n"
                             "package: core-%1.zip\n")
                         .arg(version)
                         .toUtf8());
}

// One check as a client makes it; true when the answer offers the core.
bool checkOnce(quint16 port)
{
    const QByteArray answer = rawCheck(port, "<s><update><component project='velk' name='core' "
                                             "type='app' version='1.0' /></update></s>");
    return answer.contains("<link>") && answer.endsWith("</updates>\n");
}

// A program of the setup, started with its arguments, stopped at the end of the test.
struct Service
{
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();

    ~Service()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
};

} // namespace

class TestPublisher : public QObject
{
    Q_OBJECT
private slots:
    void updatesThroughBalancerWhileStoppingAndReloading();
};

void TestPublisher::updatesThroughBalancerWhileStoppingAndReloading()
{
    const QStringList where = {"/usr/sbin", "/sbin", "/usr/bin"};
    const QString haproxy = QStandardPaths::findExecutable("haproxy", where);
    const QString nginx = QStandardPaths::findExecutable("nginx", where);
    if (haproxy.isEmpty() || nginx.isEmpty()) {
        QSKIP("haproxy or nginx is not installed (scripts/lib/common.sh installs both)");
    }
    QTemporaryDir work;
    const QString repo = work.filePath("repository");
    QVERIFY(QDir().mkpath(repo));
    QString error;
    QVERIFY2(publish(repo, "2.0", &error), qPrintable(error));

    // nginx serves the packages; the check servers' links name it.
    const quint16 nginxPort = freePort();
    QVERIFY(writeFile(work.filePath("nginx.conf"),
                      QString("daemon off; master_process off; worker_processes 1;\n"
                              "pid %1/nginx.pid; error_log %1/nginx-error.log;\n"
                              "events { worker_connections 64; }\n"
                              "http { access_log off; server {\n"
                              "  listen 127.0.0.1:%2; root %3; sendfile on;\n"
                              "  location ~ \\.component$ { return 404; } } }\n")
                          .arg(work.path())
                          .arg(nginxPort)
                          .arg(repo)
                          .toUtf8()));
    Service packages;
    packages.process->setProcessChannelMode(QProcess::MergedChannels);
    packages.process->start(nginx, {"-c", work.filePath("nginx.conf"), "-p", work.path(), "-e",
                                    work.filePath("nginx-error.log")});

    Service servers[2];
    quint16 queryPorts[2] = {};
    quint16 httpPorts[2] = {};
    for (int i = 0; i < 2; ++i) {
        QProcess& p = *servers[i].process;
        p.setProgram(VELK_UPDATE_SERVER);
        p.setArguments({"--link-host", "127.0.0.1", "--link-port", QString::number(nginxPort),
                        "--drain-delay", "1200", "--workers", "2", repo});
        p.start();
        QVERIFY(p.waitForStarted(5000));
        QVERIFY(QTest::qWaitFor([&] { return p.canReadLine() || p.state() != QProcess::Running; },
                                10000));
        const QList<QByteArray> ports = p.readLine().trimmed().split(' ');
        QVERIFY2(ports.size() == 3 && ports[0] == "ports", p.readAllStandardError().constData());
        queryPorts[i] = quint16(ports[1].toUInt());
        httpPorts[i] = quint16(ports[2].toUInt());
    }

    // The balancer: health from each server's HTTP port, a refused connection tried again
    // on the other server.
    const quint16 front = freePort();
    QVERIFY(writeFile(work.filePath("haproxy.cfg"),
                      QString("global\n  maxconn 2000\n"
                              "defaults\n  mode tcp\n  timeout connect 1s\n"
                              "  timeout client 30s\n  timeout server 30s\n"
                              "  retries 3\n  option redispatch 1\n"
                              "frontend checks\n  bind 127.0.0.1:%1\n  default_backend servers\n"
                              "backend servers\n  balance roundrobin\n"
                              "  option httpchk GET /health\n  http-check expect status 200\n"
                              "  server a 127.0.0.1:%2 check port %3 inter 200ms fall 2 rise 1\n"
                              "  server b 127.0.0.1:%4 check port %5 inter 200ms fall 2 rise 1\n")
                          .arg(front)
                          .arg(queryPorts[0])
                          .arg(httpPorts[0])
                          .arg(queryPorts[1])
                          .arg(httpPorts[1])
                          .toUtf8()));
    Service balancer;
    balancer.process->setProcessChannelMode(QProcess::MergedChannels);
    balancer.process->start(haproxy, {"-f", work.filePath("haproxy.cfg"), "-db"});
    QVERIFY2(QTest::qWaitFor([&] { return accepts(front) && accepts(nginxPort); }, 10000),
             qPrintable(balancer.process->readAll() + packages.process->readAll()));
    QTest::qWait(500); // both servers seen healthy

    // Checks beside the updaters, from the first to the last moment.
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0}, failed{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 2; ++t) {
        checkers.emplace_back([&] {
            while (!stop) {
                ++checks;
                if (!checkOnce(front)) {
                    ++failed;
                }
            }
        });
    }

    // Waves of real updates; between them the repository moves to 2.1 and is reloaded, and
    // the first server is stopped.
    std::vector<std::unique_ptr<Sandbox>> clients;
    std::vector<std::unique_ptr<QProcess>> runs;
    const auto wave = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto sandbox = std::make_unique<Sandbox>();
            sandbox->setClientOutput("<s><update><component project='velk' name='core' "
                                     "type='app' version='1.0' /></update></s>");
            sandbox->writeAppFile("lib/libvelkcore.so", "core 1.0");
            QDir().mkpath(sandbox->homeDir() + "/tmp");
            auto run = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("HOME", sandbox->homeDir());
            env.insert("XDG_STATE_HOME", sandbox->homeDir() + "/state");
            env.insert("TMPDIR", sandbox->homeDir() + "/tmp");
            run->setProcessEnvironment(env);
            run->setProcessChannelMode(QProcess::MergedChannels);
            // The updater finds the client beside itself, as in an installation.
            const QString updater = sandbox->appDir() + "/velk-updater";
            if (::link(VELK_UPDATER, QFile::encodeName(updater).constData()) != 0) {
                QFile::copy(VELK_UPDATER, updater);
            }
            run->start(updater, {"-headless", "-server", QString("127.0.0.1:%1").arg(front),
                                 "-root", sandbox->appDir()});
            clients.push_back(std::move(sandbox));
            runs.push_back(std::move(run));
        }
    };
    wave(3);
    QTest::qWait(300);
    QVERIFY2(publish(repo, "2.1", &error), qPrintable(error));
    for (const Service& s : servers) {
        ::kill(pid_t(s.process->processId()), SIGHUP);
    }
    wave(3);
    QTest::qWait(300);
    ::kill(pid_t(servers[0].process->processId()), SIGTERM);
    wave(3);
    QVERIFY(servers[0].process->state() == QProcess::NotRunning ||
            servers[0].process->waitForFinished(20000));
    QCOMPARE(servers[0].process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(servers[0].process->exitCode(), 0);
    wave(3);
    QTest::qWait(500);
    stop = true;
    for (std::thread& t : checkers) {
        t.join();
    }

    QSet<QByteArray> installed;
    for (size_t i = 0; i < runs.size(); ++i) {
        QProcess& run = *runs[i];
        QVERIFY2(run.state() == QProcess::NotRunning || run.waitForFinished(120000),
                 qPrintable(run.errorString()));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        const QByteArray output = run.readAll();
        QVERIFY2(run.exitCode() == 0, output.constData());
        const QByteArray core = readFile(clients[i]->appDir() + "/lib/libvelkcore.so");
        QVERIFY2(core == "core 2.0" || core == "core 2.1", core.constData());
        installed.insert(core);
    }
    QVERIFY2(failed == 0, qPrintable(QString("%1 of %2 checks failed").arg(failed).arg(checks)));
    QVERIFY(checks > 20);
    // The last wave came after the reload.
    QCOMPARE(readFile(clients.back()->appDir() + "/lib/libvelkcore.so"), QByteArray("core 2.1"));
    const QByteArray log = servers[1].process->readAllStandardError();
    QVERIFY2(log.contains("reloaded"), log.constData());
}

QTEST_GUILESS_MAIN(TestPublisher)
#include "tst_publisher.moc"
