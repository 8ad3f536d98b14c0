// Renders the four windows of a real update run (a sandbox installation, packages served over
// loopback at about 3 MB/s) to PNG files, for the README. Not a test: scripts/screenshots runs
// it with the directory to write into.

#include "../install/packagemaker.h"
#include "httptestserver.h"
#include "indexbuilder.h"
#include "installedversions.h"
#include "packagebuilder.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "update.h"
#include "updateserver.h"
#include "velkchangelogdialog.h"
#include "velkresources.h"
#include "velksummarydialog.h"
#include "velkupdaterengine.h"
#include "zipbuilder.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

namespace {

// Returns the first visible top-level widget with that object name, or nullptr if none. The
// dialogs here are created with new and never kept, so this is how they are found again.
QWidget* visibleWindow(const QString& name)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

// Renders the widget to an image file. A null window counts as a failure, so callers can pass
// visibleWindow's result directly. Each written path is printed to standard output, and failures
// are reported on standard error.
bool save(QWidget* window, const QString& path)
{
    if (window == nullptr || !window->grab().save(path)) {
        std::fprintf(stderr, "Cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Fixed seed 42, so every run makes the same bytes. It fills size/4 32-bit words; random-looking
// bytes compress poorly, so packages built from them stay near their full size.
QByteArray noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// The summary of an update whose second package fails (a directory stands where one of its
// files goes) and is rolled back.
bool saveFailureSummary(const QString& out)
{
    Sandbox sandbox;
    sandbox.writeAppFile(QStringLiteral("lib/libvelkcore.so"), "version 2.3");
    // A directory at the path where emoticons puts wink.png is what makes the second package fail.
    QDir().mkpath(sandbox.pluginDir() + QStringLiteral("/emoticons/classic/wink.png"));
    PackageRecipe core = PackageRecipe::make("core");
    core.version = "2.4.1";
    core.add("lib", "libvelkcore.so", "version 2.4.1");
    PackageRecipe emoticons = PackageRecipe::make("emoticons", "plugin");
    emoticons.version = "1.2";
    emoticons.add("emoticons/classic", "smile.png", "png")
        .add("emoticons/classic", "wink.png", "png");

    RecordingPrompt prompt; // answers the Retry/Abort question with Abort
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    const std::string base = "http://127.0.0.1";
    // Both packages are written straight into the work directory as items 0 and 1, so
    // installUpdates runs without any download. That is why the links below name no port.
    if (!core.writeIntoWorkDir(engine.getWorkDir(), 0) ||
        !emoticons.writeIntoWorkDir(engine.getWorkDir(), 1)) {
        std::fprintf(stderr, "Cannot stage the failing update\n");
        return false;
    }
    engine.adoptUpdates({new Update("velk", "core", "app", "2.4.1", "Velk instant messenger 2.4.1",
                                    "", "", "", "", "", base + "/core.zip", false, 0),
                         new Update("velk", "emoticons", "plugin", "1.2", "Classic emoticons", "",
                                    "", "", "", "", base + "/emoticons.zip", false, 0)});
    engine.installUpdates();
    // A successful install would not give the failure picture, so it is reported as an error.
    if (engine.isInstallSucceeded()) {
        std::fprintf(stderr, "The failing update went in\n");
        return false;
    }
    // The dialog shows itself on construction, which is why visibleWindow finds it on the next
    // line.
    new VelkSummaryDialog(&engine);
    QWidget* summary = visibleWindow(QStringLiteral("Updater_Summary_MainWindow"));
    if (summary == nullptr) {
        return false;
    }
    // The details are opened before the grab, and processEvents lets the window lay them out
    // first.
    summary->findChild<QPushButton*>(QStringLiteral("Updater_Summary_ViewDetails"))->click();
    QCoreApplication::processEvents();
    const bool saved = save(summary, out + QStringLiteral("/summary-failed.png"));
    summary->close();
    return saved;
}

// The offer of a critical update: the warning above it, and no way to skip it or put it off.
bool saveCriticalOffer(const QString& out)
{
    Sandbox sandbox;
    sandbox.writeAppFile(QStringLiteral("lib/libvelkcore.so"), "version 2.4");
    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    engine.setInstalledVersions(InstalledVersions::fromQuery(
        "<s><update><component project='velk' name='core' type='app' version='2.4.1' />"
        "</update></s>"));
    // Offers 2.4.2 over the installed 2.4.1. The flag after the link is true here and false in
    // every other Update in this program.
    engine.adoptUpdates({new Update("velk", "core", "app", "2.4.2", "Velk instant messenger 2.4.2",
                                    "", "", "", "", "Fixes a crash on malformed messages.",
                                    "http://127.0.0.1/core.zip", true, 0)});
    new VelkChangelogDialog(&engine);
    QWidget* offer = visibleWindow(QStringLiteral("Updater_Changelog_MainWindow"));
    const bool saved = save(offer, out + QStringLiteral("/changelog-critical.png"));
    // save already reports a null window, and close is skipped for it.
    if (offer != nullptr) {
        offer->close();
    }
    return saved;
}

// The offer shows the size of the download once it is known; a picture waits for it.
bool waitForEstimate(const VelkUpdaterEngine& engine)
{
    QElapsedTimer waited;
    waited.start();
    // Polls for up to 30 seconds in 50 ms slices of event processing, so network replies and
    // timers progress. The last processEvents lets the window repaint with the estimate before the
    // grab.
    while (!engine.isEstimateComplete() && waited.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QCoreApplication::processEvents();
    return engine.isEstimateComplete();
}

// Writes each relative path under dir, creating its parent directories, and stops at the first
// file that cannot be opened or is written short.
bool writeTree(const QString& dir, const QMap<QString, QByteArray>& files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = dir + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size()) {
            return false;
        }
    }
    return true;
}

// The offer of a release that is assembled from its entries (a package with its entry index,
// served with byte ranges): the window tells what will be fetched beside what the whole
// package would take, in English and in Polish.
bool saveDifferentialOffer(const QString& out)
{
    QTemporaryDir place;
    // The 6 MiB library and the 200 KiB catalogue are the same in both trees. Only message.wav
    // changes, to 160 KiB of noise, so assembling the release from its entries fetches far less
    // than the whole package.
    const QMap<QString, QByteArray> old = {
        {QStringLiteral("lib/libvelkcore.so"), noise(6 * 1024 * 1024)},
        {QStringLiteral("share/sounds/message.wav"), "old sound"},
        {QStringLiteral("share/translations/velk_pl_PL.qm"), QByteArray(200 * 1024, 'p')},
    };
    QMap<QString, QByteArray> next = old;
    next[QStringLiteral("share/sounds/message.wav")] = noise(160 * 1024);
    const QString oldDir = place.filePath(QStringLiteral("2.3"));
    const QString newDir = place.filePath(QStringLiteral("2.4.1"));
    const QString repo = place.filePath(QStringLiteral("repository"));
    Sandbox sandbox;
    // The sandbox installation holds the old tree, matching the installed version 2.3.0 reported
    // below.
    for (auto it = old.cbegin(); it != old.cend(); ++it) {
        sandbox.writeAppFile(it.key(), it.value());
    }
    PackageBuilder::Options options;
    options.project = QStringLiteral("velk");
    options.name = QStringLiteral("core");
    options.type = QStringLiteral("app");
    options.sourceDir = newDir;
    options.previousDir = oldDir;
    options.outputPath = repo + QStringLiteral("/core.zip");
    IndexBuilder::Options indexOptions;
    indexOptions.archive = options.outputPath;
    indexOptions.sourceDir = newDir;
    indexOptions.project = options.project;
    indexOptions.name = options.name;
    indexOptions.type = options.type;
    indexOptions.version = QStringLiteral("2.4.1");
    PackageBuilder::Summary built;
    IndexBuilder::Summary indexed;
    QString error;
    // Stops at the first step that fails. Both builders report through the same error string.
    if (!writeTree(oldDir, old) || !writeTree(newDir, next) ||
        !PackageBuilder::build(options, &built, &error) ||
        !IndexBuilder::build(indexOptions, &indexed, &error)) {
        std::fprintf(stderr, "Cannot build the differential release: %s\n", qPrintable(error));
        return false;
    }
    RepositoryComponent component;
    component.project = options.project;
    component.name = options.name;
    component.type = options.type;
    component.version = indexOptions.version;
    component.package = QStringLiteral("core.zip");
    // Serves the repository directory with this one component, and linkFor below gives the engine
    // its address.
    UpdateServer server(repo, {component});
    if (!server.listen(UpdateServer::Settings(), &error)) {
        std::fprintf(stderr, "Cannot serve the differential release: %s\n", qPrintable(error));
        return false;
    }

    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    engine.setInstalledVersions(InstalledVersions::fromQuery(
        "<s><update><component project='velk' name='core' type='app' version='2.3.0' />"
        "</update></s>"));
    engine.adoptUpdates(
        {new Update("velk", "core", "app", "2.4.1", "Velk instant messenger", "", "", "", "",
                    "- A new message sound", server.linkFor(component).toStdString(), false, 0)});
    bool ok = true;
    for (const char* language : {"en", "pl"}) {
        // A translator per language. It is installed only for Polish before the dialog is created,
        // and removed before it goes out of scope at the end of the iteration.
        QTranslator polish;
        if (qstrcmp(language, "pl") == 0) {
            if (!polish.load(QStringLiteral(":/languages/velk_pl_PL.qm"))) {
                std::fprintf(stderr, "Cannot load the Polish catalogue\n");
                return false;
            }
            QCoreApplication::installTranslator(&polish);
        }
        new VelkChangelogDialog(&engine);
        QWidget* offer = visibleWindow(QStringLiteral("Updater_Changelog_MainWindow"));
        // ok stays last in the chain, so a failure in English does not skip the Polish picture.
        ok = waitForEstimate(engine) &&
             save(offer,
                  out + QStringLiteral("/changelog-size-%1.png").arg(QLatin1String(language))) &&
             ok;
        offer->close();
        QCoreApplication::removeTranslator(&polish);
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The resources are registered before anything else, the Polish catalogue path included.
    initVelkResources();
    // Exactly one argument, the output directory. Anything else prints the usage and exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString out = QFile::decodeName(argv[1]);
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "Cannot create %s\n", argv[1]);
        return 1;
    }

    Sandbox sandbox;
    sandbox.writeAppFile(QStringLiteral("lib/libvelkcore.so"), "version 2.3");
    sandbox.writeAppFile(QStringLiteral("share/sounds/message.wav"), "old sound");
    HttpTestServer http;
    if (!http.listen()) {
        std::fprintf(stderr, "Cannot listen on loopback\n");
        return 1;
    }

    PackageRecipe core = PackageRecipe::make("core");
    core.version = "2.4.1";
    // The 5 MiB noise library makes the download last long enough for the 2 MiB picture below. The
    // package also replaces the sound, adds a catalogue and removes libvelkcompat.so.
    core.add("lib", "libvelkcore.so", noise(5 * 1024 * 1024))
        .add("share/sounds", "message.wav", "new sound")
        .add("share/translations", "velk_pl_PL.qm", "catalogue")
        .remove("lib", "libvelkcompat.so");
    PackageRecipe emoticons = PackageRecipe::make("emoticons", "plugin");
    emoticons.version = "1.2";
    emoticons.add("emoticons/classic", "smile.png", "png")
        .add("emoticons/classic", "wink.png", "png");

    QTemporaryDir staging;
    const QString base = http.url(QString());
    for (const PackageRecipe* package : {&core, &emoticons}) {
        // linkPath names both the archive inside the staging directory and the resource on the
        // server.
        const QString archive = staging.path() + package->linkPath();
        QFile file(archive);
        if (!package->writeArchive(archive) || !file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "Cannot build %s\n", qPrintable(archive));
            return 1;
        }
        HttpTestServer::Resource resource;
        resource.body = file.readAll();
        // About 3 MB/s, so that the window shows a download under way.
        resource.pieceSize = 64 * 1024;
        // 64 KiB every 20 ms is 3,276,800 bytes a second before transfer time, a little over 3
        // MB/s.
        resource.pauseMs = 20;
        http.setResource(package->linkPath(), resource);
    }

    RecordingPrompt prompt;
    VelkUpdaterEngine engine(sandbox.environment(&prompt));
    const std::string link = base.toStdString();
    // What the client would have reported in its query.
    engine.setInstalledVersions(InstalledVersions::fromQuery(
        "<s><update><component project='velk' name='core' type='app' version='2.3.0' />"
        "<component project='velk' name='emoticons' type='plugin' version='1.1' /></update></s>"));
    engine.adoptUpdates(
        {new Update("velk", "core", "app", "2.4.1", "Velk instant messenger 2.4.1", "", "", "", "",
                    "- Messages arrive in the order they were sent\n- Faster start-up with many "
                    "contacts\n- New message sound",
                    link + "/core.zip", false, 0),
         new Update("velk", "emoticons", "plugin", "1.2", "Classic emoticons", "", "", "", "",
                    "- Two new faces\n- Sharper pictures on large screens", link + "/emoticons.zip",
                    false, 0)});

    bool ok = true;
    bool downloadShot = false;
    bool installShot = false;
    // Takes one picture, at the first progress report past 2 MiB, while the 5 MiB core package is
    // still arriving.
    QObject::connect(&engine, &VelkUpdaterEngine::downloadStatus, [&](qint64 received, qint64) {
        if (!downloadShot && received > 2 * 1024 * 1024) {
            downloadShot = true;
            ok = save(visibleWindow(QStringLiteral("Updater_Download_MainWindow")),
                      out + QStringLiteral("/download.png")) &&
                 ok;
        }
    });
    // The install window connects itself to the engine when it opens; a connection made
    // while the first package is announced runs after the window's own and sees it updated.
    QMetaObject::Connection watchFirst;
    // This first handler only disconnects itself and connects the real watcher, which therefore
    // runs after the install window's handler. The picture is taken when emoticons, the second
    // package, is announced.
    watchFirst = QObject::connect(&engine, &VelkUpdaterEngine::installFile, [&] {
        QObject::disconnect(watchFirst);
        QObject::connect(&engine, &VelkUpdaterEngine::installFile, [&](const QString& name) {
            if (!installShot && name == QLatin1String("emoticons")) {
                installShot = true;
                ok = save(visibleWindow(QStringLiteral("Updater_Install_MainWindow")),
                          out + QStringLiteral("/install.png")) &&
                     ok;
            }
        });
    });

    // The differential offer runs first, with its own sandbox, server and engine, and a failure
    // there ends the program before the main run.
    if (!saveDifferentialOffer(out)) {
        return 1;
    }
    new VelkChangelogDialog(&engine);
    QWidget* offer = visibleWindow(QStringLiteral("Updater_Changelog_MainWindow"));
    // The changelog is opened before the estimate is awaited and the picture saved. Download Now
    // then starts the run through the dialog itself.
    offer->findChild<QPushButton*>(QStringLiteral("Updater_Changelog_ViewChangelog"))->click();
    ok = waitForEstimate(engine) && save(offer, out + QStringLiteral("/changelog.png")) && ok;
    offer->findChild<QPushButton*>(QStringLiteral("Updater_Changelog_DownloadNow"))->click();

    QTimer poll;
    // Checks every 20 ms for the summary window and handles only the first one found, since the
    // timer stops at once.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* summary = visibleWindow(QStringLiteral("Updater_Summary_MainWindow"));
        if (summary == nullptr) {
            return;
        }
        poll.stop();
        summary->findChild<QPushButton*>(QStringLiteral("Updater_Summary_ViewDetails"))->click();
        ok = save(summary, out + QStringLiteral("/summary.png")) && ok;
        summary->close();
    });
    poll.start(20);
    // Ends the event loop with 1 if it is still running after 60 seconds.
    QTimer::singleShot(60000, [] {
        std::fprintf(stderr, "The run did not reach its summary\n");
        QCoreApplication::exit(1);
    });
    const int result = QApplication::exec();
    // Success needs a clean exit from the loop, every save to have worked and both progress
    // pictures to have been taken.
    ok = result == 0 && ok && downloadShot && installShot;
    // The failure summary and the critical offer run after the loop, in that order, and a failed
    // failure summary skips the critical offer.
    return saveFailureSummary(out) && saveCriticalOffer(out) && ok ? 0 : 1;
}
