// The publisher's setup at work: HAProxy in TCP mode in front of two velk-update-server
// processes, nginx serving the packages, and real headless runs of velk-updater through them
// while one server is stopped (SIGTERM) and the repository is replaced and reloaded (SIGHUP).
// Checks made beside the updaters count every failure the balancer lets through.

#include "packagebuilder.h"
#include "rawexchange.h"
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
    const QByteArray answer = rawExchange(port, "<s><update><component project='velk' name='core' "
                                                "type='app' version='1.0' /></update></s>");
    return answer.contains("<link>") && answer.endsWith("</updates>\n");
}

// A configuration of deploy/, each pattern replaced to fit the test; false when one is not
// there, so that the test follows the shipped file.
bool fromDeploy(const QString& name, const QList<QPair<QByteArray, QByteArray>>& replacements,
                QByteArray* out, QString* error)
{
    const QString path = QStringLiteral(VELK_DEPLOY_DIR "/") + name;
    QByteArray text = readFile(path);
    for (const auto& [pattern, replacement] : replacements) {
        if (!text.contains(pattern)) {
            *error = QString("%1 has no \"%2\"").arg(path, QString::fromUtf8(pattern));
            return false;
        }
        text.replace(pattern, replacement);
    }
    *out = text;
    return true;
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

    // nginx serves the packages with the shipped configuration; the check servers' links
    // name it.
    const quint16 nginxPort = freePort();
    QByteArray site;
    QVERIFY2(fromDeploy("nginx-packages.conf",
                        {{"    listen 80;\n",
                          "    listen 127.0.0.1:" + QByteArray::number(nginxPort) + ";\n"},
                         {"    listen [::]:80;\n", ""},
                         {"root /srv/velk/repository;", "root " + repo.toUtf8() + ";"}},
                        &site, &error),
             qPrintable(error));
    QVERIFY(writeFile(work.filePath("nginx.conf"),
                      QString("daemon off; master_process off; worker_processes 1;\n"
                              "pid %1/nginx.pid; error_log %1/nginx-error.log;\n"
                              "events { worker_connections 64; }\n"
                              "http { access_log off;\n")
                              .arg(work.path())
                              .toUtf8() +
                          site + "}\n"));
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

    // The balancer with the shipped configuration: health from each server's HTTP port
    // (checked more often, to keep the test short), a refused connection tried again on the
    // other server.
    const quint16 front = freePort();
    QByteArray balancing;
    const auto server = [&](int i) {
        return QString("server check%1 127.0.0.1:%2 check port %3")
            .arg(i + 1)
            .arg(queryPorts[i])
            .arg(httpPorts[i])
            .toUtf8();
    };
    QVERIFY2(fromDeploy("haproxy.cfg",
                        {{"maxconn 200000", "maxconn 2000"},
                         {"bind :443", "bind 127.0.0.1:" + QByteArray::number(front)},
                         {"inter 1s fall 2 rise 2", "inter 200ms fall 2 rise 1"},
                         {"server check1 10.0.0.11:443", server(0)},
                         {"server check2 10.0.0.12:443", server(1)}},
                        &balancing, &error),
             qPrintable(error));
    QVERIFY(writeFile(work.filePath("haproxy.cfg"), balancing));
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
    // What the shipped nginx site promises: ranges, validators, long caching, and nothing
    // of the repository but the packages.
    const QByteArray range =
        rawExchange(nginxPort, "GET /core-2.1.zip HTTP/1.1\r\nHost: p\r\n"
                               "Range: bytes=0-3\r\nConnection: close\r\n\r\n");
    QVERIFY2(range.startsWith("HTTP/1.1 206") && range.contains("\r\nETag: ") &&
                 range.contains("immutable") && range.endsWith("\r\n\r\nPK\x03\x04"),
             range.constData());
    QVERIFY(rawExchange(nginxPort, "GET /core.component HTTP/1.1\r\nHost: p\r\n"
                                   "Connection: close\r\n\r\n")
                .startsWith("HTTP/1.1 404"));
    const QByteArray log = servers[1].process->readAllStandardError();
    QVERIFY2(log.contains("reloaded"), log.constData());
}

QTEST_GUILESS_MAIN(TestPublisher)
#include "tst_publisher.moc"
