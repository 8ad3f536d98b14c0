#pragma once

#include <QString>
#include <QStringList>

// What the updater reads from its command line. "-root DIR" belongs to the package set-up,
// which reads it from the arguments itself; every other unknown argument is ignored.
struct StartupOptions
{
    bool quiet = false;    // "-q": no offer window, no "nothing to update" box
    bool headless = false; // "-headless": no window at all, messages and progress on stderr
    bool undoLast = false; // "--undo-last": puts the files of the last update's previous version back
    bool serverGiven = false;
    QString serverHost; // "-server HOST[:PORT]"
    quint16 serverPort = 0;

    // Reads the arguments after the program name (arguments[0] is the program). Returns
    // false with a message naming the argument and the cause when the line cannot be used.
    static bool parse(const QStringList& arguments, StartupOptions* options, QString* error);

    // The arguments after the program name that neither the updater nor the toolkit reads;
    // they are ignored, but the user learns of them (a mistyped option does nothing).
    static QStringList unknownArguments(const QStringList& arguments);

    // True when "-headless" stands among the arguments after the program name. Known before
    // the application object exists, since it decides which one to create.
    static bool wantsHeadless(int argc, char** argv);

    // "--help"/"-h" and "--version" are answered on standard output and start no run; they
    // are known before the application object exists, so they need no display.
    // "--history" prints the record of past updates, also without a display; "--clear-skips"
    // forgets the versions the user skipped and the offers put off for this installation.
    enum class Request { Run, Help, Version, History, ClearSkips };
    static Request request(int argc, char** argv);
};

// The help text printed for "--help" and "-h": the usage line and what each option does.
QString commandLineHelp();

// What "--history" prints: the record of past updates kept in historyDir, or that there
// is none yet, and where the logs of the last runs are.
QString historyText(const QString& historyDir);

// What "--clear-skips" does for the installation installDir: forgets the user's choices about
// its offers. Returns the line to print; ok says whether they are gone.
QString clearSkips(const QString& stateDir, const QString& installDir, bool* ok);

// The line printed for "--version".
QString versionText();

// The usage lines printed after a command-line error.
QString commandLineUsage();
