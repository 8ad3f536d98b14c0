// velk-mkpackage: packs a release directory into an update package.

#include "entryindex.h"
#include "indexbuilder.h"
#include "packagebuilder.h"
#include "packagesigner.h"
#include "versionorder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTextStream>

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Formats a size in IEC units with one decimal, using the C locale so the output does not depend
// on the user's locale; for example, 1536 bytes gives "1.5 KiB".
QString humanSize(quint64 bytes)
{
    return QLocale::c().formattedDataSize(qint64(bytes), 1, QLocale::DataSizeIecFormat);
}

// One line of the password: from the terminal without echo after the prompt, or, when the
// input is not a terminal (a script), the first line of the input. False at its end.
bool readPassword(const QString& prompt, QByteArray* password)
{
    // Whether input is a terminal decides both the prompt and the echo handling; piped input gets
    // neither, so a script sees no prompt in its stderr.
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        // The prompt goes to stderr so that stdout carries only the tool's results.
        std::fputs(prompt.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            // Only ECHO is cleared, so canonical mode stays on: the line is still edited and ended
            // by Enter as usual. TCSAFLUSH also drops any input typed before the prompt appeared.
            quiet.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string line;
    bool got = false;
    // Reads byte by byte up to the newline or end of input. Any byte read, even a bare newline,
    // sets got, so an empty line counts as an empty password; end of input before any byte gives
    // false.
    for (int c = std::fgetc(stdin); c != EOF; c = std::fgetc(stdin)) {
        got = true;
        if (c == '\n') {
            break;
        }
        line += char(c);
    }
    // Restores the terminal's settings and prints the newline that the unechoed Enter did not
    // show.
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // Strips a trailing carriage return from input with CRLF line ends; for example, "secret\r\n"
    // gives "secret".
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    *password = QByteArray::fromStdString(line);
    return got;
}

// The options of the command line, in the order --help lists them.
struct CommandOptions
{
    // Each option takes a value, named by its third argument in --help.
    const QCommandLineOption project{QStringLiteral("project"),
                                     QStringLiteral("the component's project"),
                                     QStringLiteral("PROJECT")};
    const QCommandLineOption name{QStringLiteral("name"), QStringLiteral("the component's name"),
                                  QStringLiteral("NAME")};
    const QCommandLineOption type{QStringLiteral("type"),
                                  QStringLiteral("\"app\" (installed into the client's "
                                                 "directory) or \"plugin\" (into the user's "
                                                 "plug-in directory)"),
                                  QStringLiteral("TYPE")};
    const QCommandLineOption previous{
        QStringLiteral("previous"), QStringLiteral("the previous release, to remove what is gone"),
        QStringLiteral("DIR")};
    const QCommandLineOption output{
        QStringLiteral("output"),
        QStringLiteral("the archive to write, ending in .zip (default: NAME.zip)"),
        QStringLiteral("FILE")};
    const QCommandLineOption archivePath{
        QStringLiteral("archive-path"),
        QStringLiteral("the archive's path on the update server, relative to its repository "
                       "(default: the archive's file name); the manifest is named after it"),
        QStringLiteral("PATH")};
    // The default "6" makes parser.value() return "6" when --level is not given, so
    // readBuildOptions always has a number to parse.
    const QCommandLineOption level{QStringLiteral("level"),
                                   QStringLiteral("deflate level 0-9, 0 stores (default 6)"),
                                   QStringLiteral("N"), QStringLiteral("6")};
    const QCommandLineOption sign{
        QStringLiteral("sign"),
        QStringLiteral("sign the package with this minisign secret key: writes FILE.minisig "
                       "beside the archive, for updaters that hold the publisher's public key "
                       "(needs --version and the minisign program)"),
        QStringLiteral("SECRET_KEY_FILE")};
    const QCommandLineOption version{
        QStringLiteral("version"),
        QStringLiteral("the component's version in this package, as the update server offers "
                       "it; the signature is valid for this version only"),
        QStringLiteral("VERSION")};
    const QCommandLineOption deltaFrom{
        QStringLiteral("delta-from"),
        QStringLiteral("an earlier release (repeatable): for each file that changed since it "
                       "and is at least --delta-min-size bytes, a patch from the earlier file "
                       "goes into ARCHIVE.patch (needs --version)"),
        QStringLiteral("DIR")};
    // The default also makes the parse in checkArguments succeed when the option is absent.
    const QCommandLineOption deltaMinSize{
        QStringLiteral("delta-min-size"),
        QStringLiteral("the smallest changed file that gets a patch (default 1048576); smaller "
                       "ones are fetched whole"),
        QStringLiteral("BYTES"), QStringLiteral("1048576")};
};

void describe(QCommandLineParser& parser, const CommandOptions& o)
{
    parser.setApplicationDescription(QStringLiteral(
        "Packs DIR into an update package: a ZIP holding every file of DIR and the manifest that "
        "adds each of them; with --previous, also removes the files of the previous release "
        "that DIR no longer holds."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("the new release"));
    // The order here is the order --help shows.
    parser.addOptions({o.project, o.name, o.type, o.previous, o.output, o.archivePath, o.level,
                       o.sign, o.version, o.deltaFrom, o.deltaMinSize});
}

// What the options ask for must fit together before anything is read; the smallest file that
// gets a patch in patchMinSize.
bool checkArguments(const QCommandLineParser& parser, const CommandOptions& o, QTextStream& err,
                    qulonglong* patchMinSize)
{
    // Exactly one positional argument is taken, the release directory; zero or two are both
    // refused.
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        err << "velk-mkpackage: give exactly one release directory (see --help)\n";
        return false;
    }
    // Only the first missing option of the three is reported.
    for (const QCommandLineOption* required : {&o.project, &o.name, &o.type}) {
        if (!parser.isSet(*required)) {
            err << "velk-mkpackage: --" << required->names().first() << " is required\n";
            return false;
        }
    }
    // Signing binds the package to a version, so --sign without --version is refused before the
    // key is read.
    if (parser.isSet(o.sign) && !parser.isSet(o.version)) {
        err << "velk-mkpackage: --sign needs --version\n";
        return false;
    }
    if (parser.isSet(o.sign) && !VersionOrder::isDotted(parser.value(o.version).toUtf8())) {
        err << "velk-mkpackage: --version " << parser.value(o.version)
            << ": not a dotted version such as 2.0.1\n";
        return false;
    }
    if (parser.isSet(o.deltaFrom) && !parser.isSet(o.version)) {
        err << "velk-mkpackage: --delta-from needs --version\n";
        return false;
    }
    // Any version given, whether for signing or patching, must be dotted, such as 2.0.1.
    if (parser.isSet(o.version) && !VersionOrder::isDotted(parser.value(o.version).toUtf8())) {
        err << "velk-mkpackage: --version " << parser.value(o.version)
            << ": not a dotted version such as 2.0.1\n";
        return false;
    }
    // Each earlier release must already exist as a directory, so that the later index build does
    // not fail after the archive has been written.
    for (const QString& earlier : parser.values(o.deltaFrom)) {
        if (!QFileInfo(earlier).isDir()) {
            err << "velk-mkpackage: --delta-from " << earlier << ": not a directory\n";
            return false;
        }
    }
    // toULongLong refuses text such as "1MB" or "-1", so only a plain non-negative count of bytes
    // passes.
    bool minSizeOk = false;
    *patchMinSize = parser.value(o.deltaMinSize).toULongLong(&minSizeOk);
    if (!minSizeOk) {
        err << "velk-mkpackage: --delta-min-size " << parser.value(o.deltaMinSize)
            << ": not a number of bytes\n";
        return false;
    }
    return true;
}

// Copies the options into the builder's settings; only the level is parsed here and can fail,
// while the other values are taken as they stand.
bool readBuildOptions(const QCommandLineParser& parser, const CommandOptions& o, QTextStream& err,
                      PackageBuilder::Options* options)
{
    bool levelOk = false;
    options->project = parser.value(o.project);
    options->name = parser.value(o.name);
    options->type = parser.value(o.type);
    options->sourceDir = parser.positionalArguments().first();
    options->previousDir = parser.value(o.previous);
    // Without --output, the archive is named after the component in the current directory; for
    // example, --name viewer gives viewer.zip.
    options->outputPath =
        parser.isSet(o.output) ? parser.value(o.output) : options->name + QStringLiteral(".zip");
    // Empty when --archive-path is not given.
    options->archivePath = parser.value(o.archivePath);
    options->level = parser.value(o.level).toInt(&levelOk);
    if (!levelOk) {
        err << "velk-mkpackage: --level " << parser.value(o.level) << ": not a number\n";
        return false;
    }
    return true;
}

// Asked before anything is packed: a run that cannot sign leaves nothing behind, and the
// publisher is asked once for the package and its index.
bool askPassword(const QCommandLineParser& parser, const CommandOptions& o,
                 const QString& outputPath, QTextStream& err, QByteArray* password)
{
    // Without --sign no password is needed, and the password stays empty.
    if (!parser.isSet(o.sign)) {
        return true;
    }
    QString error;
    bool protectedKey = false;
    // A key that cannot be read stops the run here, before any packing.
    if (!PackageSigner::isPasswordProtected(parser.value(o.sign), &protectedKey, &error)) {
        err << "velk-mkpackage: " << error << "\n";
        return false;
    }
    // Only a password-protected key prompts; an unprotected key leaves the password empty, and
    // that empty value is passed to both signing steps.
    if (protectedKey && !readPassword(QStringLiteral("Password of %1 (signs %2 and its index): ")
                                          .arg(parser.value(o.sign), outputPath),
                                      password)) {
        err << "velk-mkpackage: no password given for " << parser.value(o.sign) << "\n";
        return false;
    }
    return true;
}

// Writes the entry index and the patches beside the package, or removes stale ones.
bool writeIndex(const QCommandLineParser& parser, const CommandOptions& o,
                const PackageBuilder::Options& options, qulonglong patchMinSize, QTextStream& out,
                QTextStream& err)
{
    QString error;
    // The index binds the package to a version, so it is written when the version is known.
    IndexBuilder::Options indexing;
    indexing.archive = options.outputPath;
    indexing.sourceDir = options.sourceDir;
    indexing.project = options.project;
    indexing.name = options.name;
    indexing.type = options.type;
    indexing.version = parser.value(o.version);
    indexing.deltaFrom = parser.values(o.deltaFrom);
    indexing.patchMinSize = patchMinSize;
    // The index and patches are built only when a version is given.
    if (parser.isSet(o.version)) {
        IndexBuilder::Summary indexed;
        if (!IndexBuilder::build(indexing, &indexed, &error)) {
            err << "velk-mkpackage: " << error << "\n";
            return false;
        }
        out << IndexBuilder::indexPathFor(options.outputPath) << ": " << indexed.entries
            << " entries, " << indexed.patches << " patches (" << humanSize(indexed.patchBytes)
            << ")\n";
        // Lists each changed file that got no patch because it exceeds the index's size limit, so
        // the publisher sees which files will be fetched whole.
        for (const QString& file : qAsConst(indexed.tooLargeToPatch)) {
            out << file << ": no patch, larger than "
                << humanSize(quint64(EntryIndex::maxPatchedFileSize)) << "\n";
        }
    } else {
        // Without a version, the index, its signature and the patch file are removed from beside
        // the output path. This keeps files from an earlier run with the same output from lying
        // next to a package they do not describe. Removing a file that is not there is ignored.
        QFile::remove(IndexBuilder::indexPathFor(options.outputPath));
        QFile::remove(IndexBuilder::indexPathFor(options.outputPath) + QStringLiteral(".minisig"));
        QFile::remove(IndexBuilder::patchPathFor(options.outputPath));
    }
    return true;
}

// Signs the package and its index.
bool signPackage(const QCommandLineParser& parser, const CommandOptions& o,
                 const PackageBuilder::Options& options, const QByteArray& password,
                 QTextStream& out, QTextStream& err)
{
    QString error;
    // Flushes what has been written so far, so that it appears before anything the signing step
    // prints.
    out.flush();
    PackageSigner::Options signing;
    signing.archive = options.outputPath;
    signing.secretKey = parser.value(o.sign);
    signing.project = options.project;
    signing.name = options.name;
    signing.type = options.type;
    signing.version = parser.value(o.version);
    signing.password = password;
    // The package is signed first, under the trusted comment the signer derives from the
    // component's project, name, type and version.
    if (!PackageSigner::sign(signing, &error)) {
        err << "velk-mkpackage: " << error << "\n";
        return false;
    }
    out << options.outputPath << ".minisig: signed \"" << PackageSigner::trustedComment(signing)
        << "\"\n";
    out.flush();
    // The index is read back to take its own trusted comment, then signed with the same key and
    // password. Because --sign requires --version, writeIndex has built this file by the time
    // signing runs.
    EntryIndex index;
    QFile indexFile(IndexBuilder::indexPathFor(options.outputPath));
    // The checks short-circuit: the first step that fails, whether opening, parsing or signing, is
    // reported under the index file's name.
    if (!indexFile.open(QIODevice::ReadOnly) ||
        !EntryIndex::parse(indexFile.readAll(), &index, &error) ||
        !PackageSigner::signFile(indexFile.fileName(), signing.secretKey, index.trustedComment(),
                                 QString(), password, &error)) {
        err << "velk-mkpackage: " << indexFile.fileName() << ": " << error << "\n";
        return false;
    }
    out << indexFile.fileName() << ".minisig: signed \"" << index.trustedComment() << "\"\n";
    return true;
}

} // namespace

// Runs the steps in a fixed order: arguments, password, package, index, signatures. The exit code
// is 2 for unusable arguments, 1 for a failure after that, and 0 on success.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velk-mkpackage"));
    QTextStream err(stderr);
    QTextStream out(stdout);

    QCommandLineParser parser;
    const CommandOptions o;
    describe(parser, o);
    // Handles --help and unknown options itself, exiting before any of the code below runs.
    parser.process(app);

    qulonglong patchMinSize = 0;
    PackageBuilder::Options options;
    // The combination checks run before the values are read into the build options, so a refused
    // command line builds nothing.
    if (!checkArguments(parser, o, err, &patchMinSize) ||
        !readBuildOptions(parser, o, err, &options)) {
        return 2;
    }
    QByteArray password;
    // The password is asked for before packing, so a run that cannot sign writes no archive.
    if (!askPassword(parser, o, options.outputPath, err, &password)) {
        return 1;
    }
    QString error;
    PackageBuilder::Summary summary;
    if (!PackageBuilder::build(options, &summary, &error)) {
        err << "velk-mkpackage: " << error << "\n";
        return 1;
    }
    // Reports the files the manifest adds and their total size, the count it removes, and the
    // manifest's entry name.
    out << options.outputPath << ": " << summary.added.size() << " files to add ("
        << humanSize(summary.bytes) << "), " << summary.removed.size() << " to remove, manifest "
        << summary.manifestEntry << "\n";
    if (!writeIndex(parser, o, options, patchMinSize, out, err)) {
        return 1;
    }
    // Signing comes last because it signs the archive and the index written above.
    if (parser.isSet(o.sign) && !signPackage(parser, o, options, password, out, err)) {
        return 1;
    }
    return 0;
}
