/*
 * Reads and checks the updater's command line, and builds the texts its information-only requests
 * print. StartupOptions::request and wantsHeadless scan raw argv before any application object
 * exists. parse then fills a StartupOptions from the argument list, validating -server through
 * parseServer and parsePort. unknownArguments separately collects what neither the updater nor the
 * toolkit consumes. The help and history texts are translated and end with whereRecorded's note on
 * where RunHistory keeps its record.
 */
#include "commandline.h"

#include "offerchoices.h"
#include "runhistory.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QDir>

#include <cstring>

namespace {

// Shared by parse and unknownArguments, so both recognise the same spelling.
const QString serverOption = QStringLiteral("-server");

// Accepts only ASCII decimal digits with a value from 1 to 65535, and writes port only on success.
// For example "8080" gives 8080, while "+80", " 80", "", "0" and "70000" are rejected.
bool parsePort(const QString& text, quint16* port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    // toUInt accepts a leading sign or blanks; a port is digits only.
    for (const QChar c : text) {
        // isDigit is also true for digits of other scripts, so the code-point check keeps to ASCII
        // '0' to '9'.
        ok = ok && c.isDigit() && c.unicode() < 128;
    }
    // A number too large for uint has already cleared ok in toUInt; the upper bound keeps the cast
    // below lossless.
    if (!ok || value == 0 || value > 65535) {
        return false;
    }
    *port = static_cast<quint16>(value);
    return true;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT. A bare IPv6 address (two or more colons) is taken
// whole as the host.
bool parseServer(const QString& value, QString* host, quint16* port, QString* error)
{
    // Without brackets or a single colon the whole value is the host and the default port applies;
    // "fe80::1" has several colons and stays whole.
    QString hostPart = value;
    QString portPart;
    if (value.startsWith(QLatin1Char('['))) {
        const int close = value.indexOf(QLatin1Char(']'));
        if (close < 0) {
            *error = QStringLiteral("-server %1: the address has no closing \"]\".").arg(value);
            return false;
        }
        // For "[::1]:8443" close is 4, hostPart is "::1" and portPart becomes "8443"; "[::1]"
        // alone leaves portPart empty and the default port in place.
        hostPart = value.mid(1, close - 1);
        const QString rest = value.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) {
                *error = QStringLiteral("-server %1: unexpected text after \"]\".").arg(value);
                return false;
            }
            portPart = rest.mid(1);
            if (portPart.isEmpty()) {
                *error = QStringLiteral("-server %1: the port after \":\" is missing.").arg(value);
                return false;
            }
        }
    } else if (value.count(QLatin1Char(':')) == 1) {
        // Exactly one colon splits HOST:PORT; "host:" is rejected here, while ":80" goes on to the
        // empty-host check below.
        const int colon = value.indexOf(QLatin1Char(':'));
        hostPart = value.left(colon);
        portPart = value.mid(colon + 1);
        if (portPart.isEmpty()) {
            *error = QStringLiteral("-server %1: the port after \":\" is missing.").arg(value);
            return false;
        }
    }
    // Also catches "[]" and "[]:80", whose bracketed host is empty.
    if (hostPart.isEmpty()) {
        *error = QStringLiteral("-server %1: the host name is empty.").arg(value);
        return false;
    }
    // The host is not otherwise validated; only blanks and control characters are refused.
    for (const QChar c : hostPart) {
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            *error = QStringLiteral("-server %1: the host name holds a blank or a control "
                                    "character.")
                         .arg(value);
            return false;
        }
    }
    // Starts at the engine's default so a value without a port keeps it; parsePort leaves it
    // untouched when it fails.
    quint16 parsedPort = VelkUpdaterEngine::defaultServerPort;
    if (!portPart.isEmpty() && !parsePort(portPart, &parsedPort)) {
        *error = QStringLiteral("-server %1: \"%2\" is not a port number (1 to 65535).")
                     .arg(value, portPart);
        return false;
    }
    *host = hostPart;
    *port = parsedPort;
    return true;
}

QString whereRecorded(const QString& historyDir)
{
    // An empty historyDir yields a note that nothing is recorded, in place of paths.
    if (historyDir.isEmpty()) {
        return QCoreApplication::translate(
            "translation",
            "No record of past updates is kept: neither XDG_STATE_HOME nor HOME is an absolute "
            "path.",
            "nc");
    }
    // The history file and log directory named are the ones RunHistory derives from historyDir.
    const RunHistory history(historyDir);
    return QCoreApplication::translate(
               "translation",
               "Past updates are recorded in %1; the logs of the last %2 runs are in %3.", "nc")
        .arg(history.historyFile())
        .arg(RunHistory::keptLogs)
        .arg(history.logDirectory());
}

} // namespace

// Fills a local copy starting from defaults and writes options only when the whole line parses, so
// a failure leaves the caller's options untouched. Arguments it does not know, such as -root, its
// directory or toolkit options, are passed over without error.
bool StartupOptions::parse(const QStringList& arguments, StartupOptions* options, QString* error)
{
    StartupOptions result;
    // Index 0 is the program name.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("-q")) {
            result.quiet = true;
        } else if (argument == QLatin1String("-headless")) {
            result.headless = true;
        } else if (argument == QLatin1String("--undo-last")) {
            result.undoLast = true;
        } else if (argument == serverOption) {
            // A second -server is an error rather than a silent override.
            if (result.serverGiven) {
                *error = QStringLiteral("-server is given more than once.");
                return false;
            }
            // A host name never begins with "-": such a value is the next option, and the
            // server was left out.
            if (i + 1 >= arguments.size() || arguments.at(i + 1).startsWith(QLatin1Char('-'))) {
                *error = QStringLiteral("-server needs a value: HOST or HOST:PORT.");
                return false;
            }
            // Consumes the value so the next turn does not read it as an option.
            ++i;
            // parseServer writes host and port only on success; on failure error already names the
            // value and the cause.
            if (!parseServer(arguments.at(i), &result.serverHost, &result.serverPort, error)) {
                return false;
            }
            result.serverGiven = true;
        }
    }
    *options = result;
    return true;
}

// Walks the line as parse and the toolkit do, skipping the value after -server and -root, so a
// host or a directory is never reported as unknown.
QStringList StartupOptions::unknownArguments(const QStringList& arguments)
{
    // The toolkit's own options, which the application object takes out of the line.
    static const QStringList toolkitFlags = {
        QStringLiteral("-reverse"), QStringLiteral("-widgetcount"), QStringLiteral("-nograb"),
        QStringLiteral("-dograb"), QStringLiteral("-sync")};
    static const QStringList toolkitWithValue = {
        QStringLiteral("-platform"),      QStringLiteral("-platformpluginpath"),
        QStringLiteral("-platformtheme"), QStringLiteral("-plugin"),
        QStringLiteral("-display"),       QStringLiteral("-style"),
        QStringLiteral("-stylesheet"),    QStringLiteral("-session"),
        QStringLiteral("-geometry"),      QStringLiteral("-qwindowgeometry"),
        QStringLiteral("-qwindowicon"),   QStringLiteral("-qwindowtitle"),
        QStringLiteral("-title"),         QStringLiteral("-name"),
        QStringLiteral("-visual"),        QStringLiteral("-ncols"),
        QStringLiteral("-cmap"),          QStringLiteral("-qmljsdebugger")};
    QStringList unknown;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("-q") || argument == QLatin1String("-headless") ||
            argument == QLatin1String("--undo-last")) {
            continue;
        }
        if (argument == serverOption || argument == QLatin1String("-root")) {
            // Skips the option's value; when the option is last this steps past the end and the
            // loop stops.
            ++i;
            continue;
        }
        // The toolkit takes its options with one dash or two, and "-name=value" as well.
        QString toolkitName = argument.section(QLatin1Char('='), 0, 0);
        // Turns "--style=x" into "-style", so both spellings match the lists below.
        if (toolkitName.startsWith(QLatin1String("--"))) {
            toolkitName.remove(0, 1);
        }
        if (toolkitFlags.contains(toolkitName)) {
            continue;
        }
        if (toolkitWithValue.contains(toolkitName)) {
            // Without "=" the next argument is the value and is skipped; "-style=fusion" carries
            // its own.
            if (!argument.contains(QLatin1Char('='))) {
                ++i;
            }
            continue;
        }
        // For "-q -verbose -style fusion x" the result is "-verbose" and "x".
        unknown << argument;
    }
    return unknown;
}

// Compares raw C strings, as no QStringList exists yet; null entries are skipped.
bool StartupOptions::wantsHeadless(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "-headless") == 0) {
            return true;
        }
    }
    return false;
}

// The first such request on the line wins: "--version --help" answers with the version. With none
// of them the answer is Run.
StartupOptions::Request StartupOptions::request(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return Request::Help;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            return Request::Version;
        }
        if (std::strcmp(argv[i], "--history") == 0) {
            return Request::History;
        }
        if (std::strcmp(argv[i], "--clear-skips") == 0) {
            return Request::ClearSkips;
        }
    }
    return Request::Run;
}

// Joins the usage line, the option table, built from three separately translated blocks, and where
// the record is kept.
QString commandLineHelp()
{
    return commandLineUsage() + QLatin1String("\n\n") +
           QCoreApplication::translate(
               "translation",
               "Checks for updates of the Velk client, downloads and installs them.\n"
               "\n"
               "  -q                   quiet: download at once, say nothing when there is\n"
               "                       nothing to update or the check fails\n"
               "  -headless            no window: messages and progress on standard error\n"
               "  -server HOST[:PORT]  ask this update server instead of the built-in one\n"
               "  -root DIR            the client installation directory for \"app\" packages\n"
               "  -h, --help           print this help and exit\n"
               "  --version            print the version and exit",
               "nc") +
           QLatin1Char('\n') +
           QCoreApplication::translate(
               "translation", "  --history            print the record of past updates and exit",
               "nc") +
           QLatin1Char('\n') +
           QCoreApplication::translate(
               "translation",
               "  --undo-last          put back the version the last update replaced (with\n"
               "                       -root DIR); that version is then skipped\n"
               "  --clear-skips        offer again the versions skipped with \"Skip this\n"
               "                       version\" or --undo-last, and those put off with\n"
               "                       \"Remind me later\", then exit",
               "nc") +
           QLatin1String("\n\n") + whereRecorded(RunHistory::defaultDirectory()) +
           QLatin1Char('\n');
}

// Prints the local history lines one per line, or a notice when there are none. Either way it ends
// with where records are kept.
QString historyText(const QString& historyDir)
{
    const QStringList lines = RunHistory(historyDir).localLines();
    if (lines.isEmpty()) {
        return QCoreApplication::translate("translation", "No update has been recorded yet.",
                                           "nc") +
               QLatin1Char('\n') + whereRecorded(historyDir) + QLatin1Char('\n');
    }
    return lines.join(QLatin1Char('\n')) + QLatin1String("\n\n") + whereRecorded(historyDir) +
           QLatin1Char('\n');
}

// The returned line reports either OfferChoices' error or, on success, the installation directory
// in native separators; ok carries clear's result.
QString clearSkips(const QString& stateDir, const QString& installDir, bool* ok)
{
    const OfferChoices choices(stateDir, installDir);
    QString error;
    *ok = choices.clear(&error);
    if (!*ok) {
        return QCoreApplication::translate("translation",
                                           "The skipped versions could not be forgotten: %1",
                                           "nc")
                   .arg(error) +
               QLatin1Char('\n');
    }
    return QCoreApplication::translate(
               "translation",
               "Skipped and postponed updates of %1 will be offered again.", "nc")
               .arg(QDir::toNativeSeparators(installDir)) +
           QLatin1Char('\n');
}

// The version string comes from the VELK_UPDATER_VERSION macro and is read as Latin-1.
QString versionText()
{
    return QStringLiteral("velk-updater %1\n").arg(QLatin1String(VELK_UPDATER_VERSION));
}

// Left untranslated, unlike the help text that follows it.
QString commandLineUsage()
{
    return QStringLiteral(
        "Usage: velk-updater [-q] [-headless] [-server HOST[:PORT]] [-root DIR] [--help] "
        "[--version] [--history] [--undo-last] [--clear-skips]");
}
