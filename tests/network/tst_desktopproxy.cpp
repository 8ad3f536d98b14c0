#include "httptestserver.h"
#include "proxyprocess.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "updatetestserver.h"
#include "velkupdaterengine.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const char* const proxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// libproxy reads GNOME's settings through a plug-in of its own, in a directory named after its
// version under the multiarch library directory.
bool hasGnomePlugin()
{
    QStringList roots{QStringLiteral("/usr/lib/libproxy")};
    for (const QString& arch :
         QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        roots << QStringLiteral("/usr/lib/%1/libproxy").arg(arch);
    }
    for (const QString& root : qAsConst(roots)) {
        QDirIterator found(root, {QStringLiteral("config_gnome3.so")}, QDir::Files,
                           QDirIterator::Subdirectories);
        if (found.hasNext()) {
            return true;
        }
    }
    return false;
}

} // namespace

// A GNOME user whose proxy is set in the desktop's settings, not in the environment: the
// settings are written with gsettings into a private dconf database (in a D-Bus session of its
// own), and the update check and the download go through the tinyproxy they name.
class TestDesktopProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void gnomeSettings();

private:
    bool gsettings(const QStringList& arguments, QString* error);

    std::unique_ptr<ProxyProcess> http;
    QTemporaryDir home;
    QProcessEnvironment session;
};

bool TestDesktopProxy::gsettings(const QStringList& arguments, QString* error)
{
    QProcess process;
    process.setProcessEnvironment(session);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")),
                  QStringList{QStringLiteral("--"), QStringLiteral("gsettings")} + arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = QStringLiteral("gsettings %1 failed: %2")
                     .arg(arguments.join(' '), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

void TestDesktopProxy::initTestCase()
{
    for (const char* tool : {"dbus-run-session", "gsettings"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (Debian packages dbus and "
                                            "libglib2.0-bin)")
                                 .arg(QString::fromLatin1(tool))));
        }
    }
    QProcess schemas;
    schemas.start(QStandardPaths::findExecutable(QStringLiteral("gsettings")),
                  {QStringLiteral("list-schemas")});
    if (!schemas.waitForFinished(30000) ||
        !schemas.readAll().contains("org.gnome.system.proxy\n")) {
        QSKIP("the GNOME proxy settings schema is not installed (Debian package "
              "gsettings-desktop-schemas)");
    }
    if (!hasGnomePlugin()) {
        QSKIP("libproxy's GNOME plug-in is not installed (Debian package "
              "libproxy1-plugin-gsettings)");
    }
    QString missing;
    http = std::make_unique<ProxyProcess>(ProxyProcess::Kind::Http);
    if (!http->start(&missing)) {
        http.reset();
        QSKIP(qPrintable("no HTTP proxy: " + missing));
    }

    // dconf keeps its database under XDG_CONFIG_HOME: a private one, never the real home's.
    QVERIFY(home.isValid());
    const QString config = home.filePath(QStringLiteral("config"));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(config) && QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner));
    session = QProcessEnvironment::systemEnvironment();
    for (const char* name : proxyVariables) {
        session.remove(QString::fromLatin1(name));
        qunsetenv(name);
    }
    const QList<QPair<const char*, QString>> desktop = {
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", config},
        {"XDG_RUNTIME_DIR", runtime},
        {"DESKTOP_SESSION", QStringLiteral("gnome")},
        {"XDG_CURRENT_DESKTOP", QStringLiteral("GNOME")},
    };
    for (const auto& variable : desktop) {
        session.insert(QString::fromLatin1(variable.first), variable.second);
        qputenv(variable.first, variable.second.toLocal8Bit());
    }
    session.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");

    const QString port = QString::number(http->port());
    const QList<QStringList> settings = {
        {"set", "org.gnome.system.proxy", "mode", "manual"},
        {"set", "org.gnome.system.proxy", "ignore-hosts", "[]"},
        {"set", "org.gnome.system.proxy.http", "host", "127.0.0.1"},
        {"set", "org.gnome.system.proxy.http", "port", port},
        {"set", "org.gnome.system.proxy.https", "host", "127.0.0.1"},
        {"set", "org.gnome.system.proxy.https", "port", port},
    };
    for (const QStringList& setting : settings) {
        QString error;
        if (!gsettings(setting, &error)) {
            QSKIP(qPrintable("the GNOME settings cannot be written: " + error));
        }
    }
}

void TestDesktopProxy::gnomeSettings()
{
    HttpTestServer packages;
    QVERIFY(packages.listen());
    const QByteArray body = QByteArray(70000, 'g') + "end";
    packages.setFile("/core.zip", body);
    UpdateTestServer updates;
    QVERIFY(updates.startServer());
    updates.setAnswer(UpdateTestServer::offerAt(packages.url("/core.zip")));
    http->mark();

    Sandbox sandbox;
    sandbox.setClientOutput("<s><q/></s>");
    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    engine.setServer(QStringLiteral("127.0.0.1"), updates.port());
    QVERIFY2(engine.checkUpdates(),
             qPrintable(prompt.entries.isEmpty() ? QString() : prompt.entries.at(0).text));
    QCOMPARE(engine.getUpdates().size(), 1);

    QSignalSpy finished(&engine, &VelkUpdaterEngine::downloadFinished);
    QSignalSpy errors(&engine, &VelkUpdaterEngine::error);
    engine.beginDownload();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() || !errors.isEmpty(), 30000);
    QVERIFY2(errors.isEmpty(),
             qPrintable(errors.isEmpty() ? QString() : errors.first().at(0).toString()));
    QCOMPARE(Sandbox::snapshot(engine.getWorkDir()).value(".archives/0.zip"), body);

    const QString log = http->since();
    QVERIFY2(log.contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(updates.port())),
             qPrintable(log));
    QVERIFY2(log.contains("GET " + packages.url("/core.zip")), qPrintable(log));
}

QTEST_GUILESS_MAIN(TestDesktopProxy)
#include "tst_desktopproxy.moc"
