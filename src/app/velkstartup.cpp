#include "velkstartup.h"

#include "administratorundo.h"
#include "checkfeedback.h"
#include "commandline.h"
#include "consoleprompt.h"
#include "exitstatus.h"
#include "headlessrun.h"
#include "meteredconnection.h"
#include "mutedprompt.h"
#include "privilegedmode.h"
#include "quietrunnotice.h"
#include "runhistory.h"
#include "runlock.h"
#include "runtrace.h"
#include "startrecovery.h"
#include "systeminstall.h"
#include "undorun.h"
#include "velkchangelogdialog.h"
#include "velkdownloaddialog.h"
#include "velkresources.h"
#include "velkupdaterengine.h"
#include "windowedprompt.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

const char* const guardedLibraries[] = {
    "libphonon.so.4", "libQtGui.so.4",     "libQtOpenGL.so.4", "libQtXml.so.4",
    "libQtCore.so.4", "libQtNetwork.so.4", "libQtWebKit.so.4",
};

QString updateTitle()
{
    return QCoreApplication::translate("translation", "Update", "program update");
}

int runHeadless(VelkUpdaterEngine& engine, const StartupHooks& hooks)
{
    HeadlessRun run(&engine, hooks.consoleLine);
    QEventLoop loop;
    QObject::connect(&run, &HeadlessRun::finished, &loop, &QEventLoop::exit);
    run.start();
    const int result = loop.exec();
    // Only the run itself may end a headless run; anything else that stops the loop must
    // not pass for success.
    return run.isFinished() ? run.status() : (result != 0 ? result : ExitStatus::Refused);
}

} // namespace

StartupHooks StartupHooks::defaults()
{
    StartupHooks hooks;
    hooks.openFirstWindow = [](VelkUpdaterEngine* engine, bool quiet) {
        // The windows own themselves: each deletes itself when its form closes.
        if (quiet) {
            new VelkDownloadDialog(engine);
        } else {
            new VelkChangelogDialog(engine);
        }
    };
    hooks.exec = [] { return QCoreApplication::exec(); };
    hooks.checkFeedback = [](VelkUpdaterEngine* engine) -> QObject* {
        return new CheckFeedback(engine);
    };
    return hooks;
}

QString findLinkedToolkitLibrary(const QString& appDir)
{
    for (const char* name : guardedLibraries) {
        const QFileInfo info(appDir + QStringLiteral("/qt_libs/") + QLatin1String(name));
        // exists() follows the link: a dangling link cannot be loaded and passes.
        if (info.exists() && info.isSymLink()) {
            return info.filePath();
        }
    }
    return QString();
}

// Every text of the updater is looked up in the context "translation"; message texts carry
// the disambiguation "nc", under which the catalogue keeps the updater's messages apart from
// the same English words elsewhere in the client ("Update" also has one of its own, "program
// update", for the window title). A text with no entry under its disambiguation falls back
// to the entry without one.
bool loadCatalogue(QTranslator& translator, const QLocale& systemLocale)
{
    if (translator.load(QStringLiteral(":/common/languages/velk_pl_PL.qm"))) {
        return true;
    }
    // The client's collection is not part of the updater, so that path is normally empty; a
    // Polish user still gets the catalogue the updater carries.
    return systemLocale.language() == QLocale::Polish &&
           translator.load(QStringLiteral(":/languages/velk_pl_PL.qm"));
}

QStringList toolkitCatalogueDirectories()
{
    // The system's catalogues first, then ones shipped beside the updater.
    return {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
            QCoreApplication::applicationDirPath() + QStringLiteral("/translations")};
}

bool loadToolkitCatalogue(QTranslator& translator, const QLocale& language,
                          const QStringList& directories)
{
    // The toolkit's own texts (the standard buttons) in the same language as ours.
    for (const QString& directory : directories) {
        if (translator.load(language, QStringLiteral("qtbase"), QStringLiteral("_"), directory)) {
            return true;
        }
    }
    return false;
}

void loadPrivilegedCatalogues(QTranslator& own, QTranslator& toolkit)
{
    initVelkResources();
    if (loadCatalogue(own, QLocale::system())) {
        QCoreApplication::installTranslator(&own);
        if (loadToolkitCatalogue(toolkit, QLocale(own.language()),
                                 {QLibraryInfo::path(QLibraryInfo::TranslationsPath)})) {
            QCoreApplication::installTranslator(&toolkit);
        }
    }
}

bool installCatalogues(QTranslator& own, QTranslator& toolkit, const QLocale& systemLocale)
{
    if (!loadCatalogue(own, systemLocale)) {
        return false;
    }
    QCoreApplication::installTranslator(&own);
    if (loadToolkitCatalogue(toolkit, QLocale(own.language()), toolkitCatalogueDirectories())) {
        QCoreApplication::installTranslator(&toolkit);
    }
    return true;
}

namespace {

// Held to the end of the run: no second updater installs into the same installation, and
// an interrupted update is undone before anything new is offered. False when the run has to
// end, with its exit status in status.
bool takeInstallation(const RunEnvironment& env, RunEnvironment& engineEnv, int* status)
{
    engineEnv.lock = std::make_shared<RunLock>();
    QString recoveryMessage;
    switch (StartRecovery::run(engineEnv, *engineEnv.lock, &recoveryMessage)) {
    case StartRecovery::Outcome::Clean:
        break;
    case StartRecovery::Outcome::Recovered:
        env.message(UserPrompt::Kind::Information, updateTitle(), recoveryMessage);
        break;
    case StartRecovery::Outcome::Busy:
        env.message(UserPrompt::Kind::Critical, updateTitle(), recoveryMessage);
        *status = ExitStatus::AnotherRunning;
        return false;
    case StartRecovery::Outcome::Failed:
        env.message(UserPrompt::Kind::Critical, updateTitle(), recoveryMessage);
        *status = ExitStatus::RollbackFailed;
        return false;
    }

    // What an administrator's run left half done, this user can neither undo nor go past.
    if (const QString waiting = SystemInstall::interruptedByAdministrator(engineEnv);
        !waiting.isEmpty()) {
        env.message(UserPrompt::Kind::Critical, updateTitle(), waiting);
        *status = ExitStatus::NeedsAdministrator;
        return false;
    }
    return true;
}

// The check, the offer and the installation, with the engine that runs them.
int runEngine(const RunEnvironment& env, const RunEnvironment& engineEnv,
              const StartupOptions& options, const StartupHooks& hooks, MutedPrompt& checkPrompt)
{
    const bool muteCheck = options.quiet && !options.headless;
    VelkUpdaterEngine engine(engineEnv);
    RunTrace::mark("engine ready");
    if (options.serverGiven) {
        engine.setServer(options.serverHost, options.serverPort);
    }
    // "Remind me later" keeps an offer from the runs nobody started by hand; a script's
    // headless run is one of them.
    engine.setPostponedHeld(options.quiet || options.headless);
    if (hooks.prepareEngine) {
        hooks.prepareEngine(engine);
    }
    std::unique_ptr<QObject> feedback;
    if (!options.quiet && !options.headless && hooks.checkFeedback) {
        feedback.reset(hooks.checkFeedback(&engine));
    }
    const bool checked = engine.checkUpdates();
    RunTrace::mark("check done");
    feedback.reset();
    checkPrompt.setMuted(false);
    if (!checked) {
        // The user closed the checking window: nothing to say, nothing failed.
        if (engine.isCheckCancelled()) {
            return ExitStatus::Ok;
        }
        return options.headless || muteCheck ? ExitStatus::CheckFailed : ExitStatus::Ok;
    }
    // Nobody watches a headless or quiet run's windows: it says on its standard error why
    // a release it was offered does not reach it yet. A run where every offer was held
    // back found no updates.
    if (options.headless || options.quiet) {
        for (const QString& held : engine.getHeldBack()) {
            hooks.consoleLine(ConsolePrompt::oneLine(held));
        }
    }
    if (!engine.updatesAvailable()) {
        if (!options.quiet) {
            env.message(UserPrompt::Kind::Information, updateTitle(),
                        QCoreApplication::translate("translation", "No updates available.", "nc"));
        }
        return ExitStatus::Ok;
    }
    // Before the download: an installation for all users needs the administrator's
    // password, which a run without a display or terminal cannot ask for. The offer
    // window says so itself and lets nothing be downloaded.
    bool blocked = false;
    const QString note =
        SystemInstall::offerNote(engineEnv, engine.getUpdates(), options.headless, &blocked);
    if (blocked && (options.headless || options.quiet)) {
        env.message(UserPrompt::Kind::Critical, updateTitle(), note);
        return ExitStatus::NeedsAdministrator;
    }
    // A quiet run waits for a connection that costs nothing, unless an update cannot wait.
    engine.setConnectionMetered(MeteredConnection::isMetered());
    if (engine.isConnectionMetered() && options.quiet && !engine.anyCritical()) {
        hooks.consoleLine(ConsolePrompt::oneLine(MeteredConnection::quietRunText()));
        return ExitStatus::Metered;
    }
    if (options.headless) {
        if (!note.isEmpty()) {
            hooks.consoleLine(ConsolePrompt::oneLine(note));
        }
        if (engine.isConnectionMetered()) {
            hooks.consoleLine(MeteredConnection::offerNote());
        }
        return runHeadless(engine, hooks);
    }
    // Nobody asked for a quiet run: what it did is told on the desktop.
    std::unique_ptr<QuietRunNotice> notice;
    if (options.quiet) {
        notice = std::make_unique<QuietRunNotice>(&engine);
    }
    hooks.openFirstWindow(&engine, options.quiet);
    const int status = hooks.exec();
    // The quit that follows a stop signal or a failed rollback ends the event loop like
    // any other; what happened must still show in the status, as in a headless run.
    if (engine.isRollbackFailed()) {
        return ExitStatus::RollbackFailed;
    }
    if (engine.isNotAuthorized()) {
        return ExitStatus::NotAuthorized;
    }
    return engine.isStoppedBySignal() ? ExitStatus::InstallRolledBack : status;
}

// "--undo-last": the files the last update replaced put back, with the lock and the recovery
// of any run already behind it.
int runUndo(const RunEnvironment& env, const RunEnvironment& engineEnv)
{
    UndoRun undo(engineEnv, VelkUpdaterEngine::Limits().fixScriptMs);
    const UndoRun::Outcome outcome = undo.run();
    env.message(outcome == UndoRun::Outcome::Undone ? UserPrompt::Kind::Information
                                                    : UserPrompt::Kind::Critical,
                updateTitle(), undo.message());
    return UndoRun::exitStatus(outcome);
}

} // namespace

int runStartup(const RunEnvironment& env, const StartupHooks& hooks)
{
    if (!findLinkedToolkitLibrary(env.applicationDirPath).isEmpty()) {
        env.message(UserPrompt::Kind::Critical, updateTitle(),
                    QCoreApplication::translate(
                        "translation", "Detected symlinks to qt library. Aborting updater!", "nc"));
        return ExitStatus::Refused;
    }

    QTranslator translator;
    QTranslator toolkitTranslator;
    installCatalogues(translator, toolkitTranslator, hooks.systemLocale);
    RunTrace::mark("catalogues loaded");

    StartupOptions options;
    QString commandLineError;
    if (!StartupOptions::parse(env.arguments, &options, &commandLineError)) {
        env.message(UserPrompt::Kind::Critical, updateTitle(),
                    commandLineError + QLatin1Char('\n') + commandLineUsage());
        return ExitStatus::BadCommandLine;
    }

    RunEnvironment engineEnv = env;
    // A quiet windowed run is started without anyone watching: a check that fails shows no
    // box there, and the exit status tells. A headless run keeps its line on standard error.
    MutedPrompt checkPrompt(env.prompt);
    const bool muteCheck = options.quiet && !options.headless;
    if (muteCheck) {
        engineEnv.prompt = &checkPrompt;
        checkPrompt.setMuted(true);
    }
    if (options.headless) {
        // The headless controller ends the run with a status that tells what happened; a
        // plain quit from inside the installation would end it with 0.
        engineEnv.quit = [] {};
    }

    int status = 0;
    if (!takeInstallation(env, engineEnv, &status)) {
        return status;
    }
    if (options.undoLast) {
        // The files of an installation for all users are root's, and so are the ones kept of
        // it: root's side puts them back.
        return SystemInstall::access(engineEnv) == SystemInstall::Access::Own
                   ? runUndo(env, engineEnv)
                   : undoThroughAdministrator(env, options.headless);
    }

    RunTrace::mark("lock and recovery done");
    try {
        return runEngine(env, engineEnv, options, hooks, checkPrompt);
    } catch (const std::exception& e) {
        env.message(UserPrompt::Kind::Critical, updateTitle(), QString::fromLatin1(e.what()));
        return ExitStatus::Refused;
    } catch (...) {
        return ExitStatus::Refused;
    }
}

namespace {

void writeTo(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Whether a windowed application can be created at all: without a platform to show windows
// on, the toolkit ends the program on the spot.
bool displayAvailable()
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// A text of ours before the application object exists: translated through a catalogue that
// is loaded but not installed, as installing needs the application.
class EarlyTexts
{
public:
    EarlyTexts()
    {
        initVelkResources();
        loaded = loadCatalogue(translator, QLocale::system());
    }

    // Called like QCoreApplication::translate, so that the texts are extracted the same way.
    QString translate(const char* context, const char* source, const char* disambiguation) const
    {
        const QString translated =
            loaded ? translator.translate(context, source, disambiguation) : QString();
        return translated.isEmpty() ? QString::fromUtf8(source) : translated;
    }

private:
    QTranslator translator;
    bool loaded = false;
};

QString noDisplayLine(const EarlyTexts& texts)
{
    const QByteArray display = qgetenv("DISPLAY");
    const QString cause =
        display.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
            ? texts.translate("translation",
                              "no display is set (neither DISPLAY nor "
                              "WAYLAND_DISPLAY)",
                              "nc")
            : texts.translate("translation", "the display %1 cannot be opened", "nc")
                  .arg(QString::fromLocal8Bit(display.isEmpty() ? qgetenv("WAYLAND_DISPLAY")
                                                                : display));
    return QStringLiteral("velk-updater: ") +
           texts
               .translate("translation",
                          "cannot show the update windows: %1. Start it with -headless to "
                          "update without windows.",
                          "nc")
               .arg(cause) +
           QLatin1Char('\n');
}

// While the windowed application is created, the toolkit's complaints about the display are
// held back: when it gives up, which it does with an abort and a core dump, the user gets
// one line and an exit status instead; when it succeeds, they are passed on as they were.
struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
QtMessageHandler passOnHandler = nullptr;
QList<HeldMessage>* heldMessages = nullptr;
QByteArray* noDisplayText = nullptr;

void holdDisplayMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fwrite(noDisplayText->constData(), 1, size_t(noDisplayText->size()), stderr);
        std::fflush(stderr);
        std::_Exit(ExitStatus::NoDisplay);
    }
    heldMessages->append({type, QByteArray(context.category), text});
}

std::unique_ptr<QCoreApplication> createWindowedApplication(int& argc, char** argv,
                                                            const EarlyTexts& texts)
{
    QList<HeldMessage> held;
    QByteArray line = noDisplayLine(texts).toLocal8Bit();
    heldMessages = &held;
    noDisplayText = &line;
    passOnHandler = qInstallMessageHandler(holdDisplayMessages);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(passOnHandler);
    heldMessages = nullptr;
    noDisplayText = nullptr;
    for (const HeldMessage& message : held) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        if (passOnHandler != nullptr) {
            passOnHandler(message.type, context, message.text);
        } else {
            writeTo(stderr, message.text + QLatin1Char('\n'));
        }
    }
    return app;
}

} // namespace

int velkMain(int argc, char** argv)
{
    // Before anything reads the environment it was started with.
    if (PrivilegedMode::isRequested(argc, argv)) {
        return PrivilegedMode::run(argc, argv, loadPrivilegedCatalogues);
    }
    RunTrace::mark("main");
    const StartupOptions::Request request = StartupOptions::request(argc, argv);
    if (request != StartupOptions::Request::Run) {
        // A core application is enough to translate the help; no display is touched.
        QCoreApplication app(argc, argv);
        initVelkResources();
        QTranslator translator;
        QTranslator toolkitTranslator;
        installCatalogues(translator, toolkitTranslator, QLocale::system());
        if (request == StartupOptions::Request::ClearSkips) {
            bool cleared = false;
            const QString line = clearSkips(RunHistory::defaultDirectory(),
                                            QCoreApplication::applicationDirPath(), &cleared);
            writeTo(cleared ? stdout : stderr, line);
            return cleared ? ExitStatus::Ok : ExitStatus::Refused;
        }
        writeTo(stdout, request == StartupOptions::Request::Help ? commandLineHelp()
                        : request == StartupOptions::Request::History
                            ? historyText(RunHistory::defaultDirectory())
                            : versionText());
        return ExitStatus::Ok;
    }

    const bool headless = StartupOptions::wantsHeadless(argc, argv);
    const EarlyTexts texts;
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i) {
            arguments << QString::fromLocal8Bit(argv[i]);
        }
        StartupOptions options;
        QString error;
        if (!StartupOptions::parse(arguments, &options, &error)) {
            // The terminal learns of it too; the box follows when there is a display to show
            // it on.
            // (A headless run prints it through its console prompt.)
            if (!headless) {
                writeTo(stderr, error + QLatin1Char('\n') + commandLineUsage() + QLatin1Char('\n'));
                if (!displayAvailable()) {
                    return ExitStatus::BadCommandLine;
                }
            }
        } else if (const QStringList unknown = StartupOptions::unknownArguments(arguments);
                   !unknown.isEmpty()) {
            writeTo(stderr,
                    QStringLiteral("velk-updater: ") +
                        texts.translate("translation", "unknown arguments, ignored: %1", "nc")
                            .arg(unknown.join(QLatin1Char(' '))) +
                        QLatin1Char('\n'));
        }
    }

    // A headless run needs no display, so it gets no GUI application.
    std::unique_ptr<QCoreApplication> app;
    if (headless) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        app = createWindowedApplication(argc, argv, texts);
    }
    initVelkResources();
    RunTrace::mark("application ready");

    ConsolePrompt console;
    WindowedPrompt windowed;
    UserPrompt* prompt = headless ? static_cast<UserPrompt*>(&console) : &windowed;
    RunEnvironment env = RunEnvironment::fromApplication(prompt);
    env.userStateDir = RunHistory::defaultDirectory();
    const int status = runStartup(env, StartupHooks::defaults());
    RunTrace::mark("run ended");
    return status;
}
