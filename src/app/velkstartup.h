#pragma once

#include "consoleprompt.h"
#include "runenvironment.h"

#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>

class QTranslator;
class VelkUpdaterEngine;

// What start-up needs from around it besides the run environment. The defaults open the real
// windows and run the application's event loop; tests replace them so that no window shows.
struct StartupHooks
{
    // Opens the first window of a windowed run: the offer, or the download window when quiet.
    std::function<void(VelkUpdaterEngine* engine, bool quiet)> openFirstWindow;
    // Runs the event loop of a windowed run and returns its result.
    std::function<int()> exec;
    // Feedback while the check of a windowed, non-quiet run runs; the object lives until the
    // check has ended. Empty: none.
    std::function<QObject*(VelkUpdaterEngine* engine)> checkFeedback;
    // Called on the new engine before the check; tests shorten its waits here.
    std::function<void(VelkUpdaterEngine& engine)> prepareEngine;
    // Progress lines of a headless run.
    ConsolePrompt::LineSink consoleLine = ConsolePrompt::standardError();
    // The locale that decides whether the bundled Polish catalogue is used.
    QLocale systemLocale = QLocale::system();

    static StartupHooks defaults();
};

// The first toolkit library below appDir + "/qt_libs" that is a symbolic link to an existing
// file, in the guarded order; empty when there is none.
QString findLinkedToolkitLibrary(const QString& appDir);

// Loads the client's catalogue, or the bundled Polish one when that fails and the system
// locale's language is Polish. Returns whether translator holds a catalogue.
bool loadCatalogue(QTranslator& translator, const QLocale& systemLocale);

// Where the toolkit's own catalogues are looked for: the toolkit's translations, then a
// "translations" directory beside the updater.
QStringList toolkitCatalogueDirectories();

// Loads the toolkit's own catalogue ("qtbase") for language from the first of directories
// that has one. Returns whether one was found.
bool loadToolkitCatalogue(QTranslator& translator, const QLocale& language,
                          const QStringList& directories);

// The catalogues of root's privileged run: the updater's from the resources compiled in, the
// toolkit's from the system's toolkit only, never from a directory beside the updater.
void loadPrivilegedCatalogues(QTranslator& own, QTranslator& toolkit);
// Loads and installs the updater's catalogue (loadCatalogue) and, with it, the toolkit's
// catalogue of the same language. Returns whether the updater's catalogue is installed.
bool installCatalogues(QTranslator& own, QTranslator& toolkit, const QLocale& systemLocale);

// The start-up flow from the guard to the exit status. An application object must exist (a
// QCoreApplication is enough for a headless run).
int runStartup(const RunEnvironment& env, const StartupHooks& hooks);

// The whole program behind main(): creates the application object, runs the start-up flow
// and returns the exit status.
int velkMain(int argc, char** argv);
