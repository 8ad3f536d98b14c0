#include "startupfixture.h"

#include "velkupdaterengine.h"

#include <QFile>

StartupFixture::StartupFixture()
{
    server.startServer();
    sandbox.setClientOutput("<s><query/></s>");
    // Until a test calls answerWith, every query gets an answer document with no requests.
    answerWith(QByteArray());

    hooks.openFirstWindow = [this](VelkUpdaterEngine* e, bool quiet) {
        // A quiet run records "download" and any other run records "changelog", along with how
        // many updates the engine held at that moment.
        firstWindow = quiet ? QStringLiteral("download") : QStringLiteral("changelog");
        windowUpdates = e->getUpdates().size();
    };
    // execResult is read when the hook is called, so a test may change it after construction.
    hooks.exec = [this] { return execResult; };
    hooks.prepareEngine = [this](VelkUpdaterEngine& e) {
        engine = &e;
        VelkUpdaterEngine::Limits limits;
        limits.clientMs = 10000;
        limits.connectMs = 10000;
        limits.writeMs = 10000;
        limits.readMs = 5000;
        limits.answerTotalMs = 20000;
        e.setLimits(limits);
    };
    hooks.consoleLine = [this](const QString& line) { lines << line; };
    // A fixed English (US) locale keeps the compared texts independent of the machine running the
    // tests.
    hooks.systemLocale = QLocale(QLocale::English, QLocale::UnitedStates);
}

int StartupFixture::run(const QStringList& extraArguments)
{
    return runWithArguments(
        QStringList{QStringLiteral("-server"), QStringLiteral("127.0.0.1:%1").arg(server.port())} +
        extraArguments);
}

int StartupFixture::runWithArguments(const QStringList& arguments)
{
    RunEnvironment env = sandbox.environment(&prompt, arguments);
    env.userStateDir = stateDir;
    const int status = runStartup(env, hooks);
    // Cleared so that engine is non-null only while runStartup is on the stack.
    engine = nullptr;
    return status;
}

void StartupFixture::markClientRuns()
{
    QFile script(sandbox.appDir() + QStringLiteral("/velk"));
    // If the file cannot be opened, nothing is written and clientRan() stays false.
    if (script.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        script.write("#!/bin/sh\ntouch \"$(dirname \"$0\")/../client-ran\"\n"
                     "cat \"$(dirname \"$0\")/../client-output\"\n");
    }
}

bool StartupFixture::clientRan() const
{
    return QFile::exists(sandbox.root() + QStringLiteral("/client-ran"));
}

void StartupFixture::answerWith(const QByteArray& requests)
{
    UpdateTestServer::Script script;
    script.answer = "<?xml version=\"1.0\"?><answer>" + requests + "</answer>";
    server.setScript(script);
}

QByteArray StartupFixture::offer(const QByteArray& name, const QByteArray& link)
{
    return "<request project=\"velk\" name=\"" + name +
           "\" type=\"app\"><version>2</version>"
           "<link>" +
           link + "</link></request>";
}

QStringList StartupFixture::promptLog() const
{
    QStringList result;
    for (const RecordingPrompt::Entry& e : prompt.entries) {
        // A question takes precedence over the kind: a Critical entry that asked a question is
        // logged as "question".
        const char* kind = e.question                             ? "question"
                           : e.kind == UserPrompt::Kind::Critical ? "critical"
                           : e.kind == UserPrompt::Kind::Warning  ? "warning"
                                                                  : "information";
        // Title and text are kept verbatim, so line feeds inside the text stay in the entry.
        result << QStringLiteral("%1|%2|%3").arg(QLatin1String(kind), e.title, e.text);
    }
    return result;
}
