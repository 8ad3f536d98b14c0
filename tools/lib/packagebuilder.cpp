/*
 * Builds an installable ZIP package from a release directory and, optionally, the previous
 * release. build checks the options and scans both trees for regular files and directories. It
 * checks every new file name against the limits of the updater and the installer, and takes the
 * removed files from the difference between the two trees. writeArchive then packs the files in
 * sorted order, followed by an XML manifest listing removals and additions, into a hidden
 * temporary file beside the output that is renamed into place only when complete. ZipWriter wraps
 * minizip and records each file's permission bits and modification time.
 */
#include "packagebuilder.h"

#include "manifestlocator.h"
#include "outsidetext.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>
#include <QXmlStreamWriter>

#include <zip.h>

#include <cstdio>

namespace PackageBuilder {

namespace {

// Updaters before this one read entry names into a 256-byte buffer with its terminating
// zero; a package must still install with them.
const int maxEntryNameBytes = 255;

// The result of scan: files is sorted after the walk, and dirs has no order.
struct Tree
{
    QStringList files;  // relative paths of regular files
    QSet<QString> dirs; // relative paths of directories
};

// The rule for project and name. For example, "my-app+1.2" passes, while ".hidden", "a b" and
// "a/b" fail. Letters and digits beyond ASCII pass; other non-ASCII characters fail.
bool isSafeIdentity(const QString& value)
{
    if (value.isEmpty() || value.startsWith(QLatin1Char('.'))) {
        return false;
    }
    for (const QChar c : value) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-' || u == '+' ||
                        (u > 0x7f && c.isLetterOrNumber());
        if (!ok) {
            return false;
        }
    }
    return true;
}

// True only when every character lies between 0x20 and 0x7e; an empty string counts as plain.
bool isPlainAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            return false;
        }
    }
    return true;
}

// Printable text in any script: no control characters, and nothing that stands for bytes
// that were not UTF-8 (the file system's undecodable bytes come back as replacement
// characters or lone surrogates).
bool isPrintable(const QString& text)
{
    // The updater's rule for names: no control or bidirectional character.
    if (!OutsideText::isPlain(text)) {
        return false;
    }
    for (const QChar c : text) {
        if (c == QChar::ReplacementCharacter || c.isSurrogate()) {
            return false;
        }
    }
    // A last check: converting to UTF-8 and back must give the same text, so the name written into
    // the archive is exactly the one checked.
    return QString::fromUtf8(text.toUtf8()) == text;
}

// Every regular file and directory below root. Links and special files are refused: the
// installer would copy what a link points to, and cannot make a device or a pipe.
bool scan(const QString& root, Tree* tree, QString* error)
{
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir()) {
        *error = QStringLiteral("%1: not a directory").arg(root);
        return false;
    }
    // Paths are taken relative to the absolute root, so entries never carry the root's own path.
    const QDir base(rootInfo.absoluteFilePath());
    // Hidden and System let the walk see dot files and special files such as pipes, so those are
    // refused below instead of being skipped without notice.
    QDirIterator it(base.path(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(path);
        // Checked before isDir, because QFileInfo reports a link to a directory as a directory
        // too.
        if (info.isSymLink()) {
            *error = QStringLiteral("%1: is a symbolic link; packages carry regular files only")
                         .arg(path);
            return false;
        }
        if (info.isDir()) {
            tree->dirs.insert(relative);
            continue;
        }
        if (!info.isFile()) {
            *error = QStringLiteral("%1: not a regular file").arg(path);
            return false;
        }
        if (!info.isReadable()) {
            *error = QStringLiteral("%1: not readable").arg(path);
            return false;
        }
        tree->files.append(relative);
    }
    // Sorted so that the archive lists files in the same order, whatever order the file system
    // returns them in.
    tree->files.sort();
    return true;
}

// Owns one minizip handle. The order of calls is open, then beginEntry, write and endEntry for
// each file, then close; if close is never reached, the destructor closes the handle.
class ZipWriter
{
public:
    ~ZipWriter()
    {
        if (zip != nullptr) {
            zipClose(zip, nullptr);
        }
    }

    bool open(const QString& path)
    {
        zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
        return zip != nullptr;
    }

    // mode: the file's permission bits, recorded for a Unix host; 0 records none. A name
    // that is not plain ASCII is written as UTF-8 and marked so (general purpose bit 11).
    bool beginEntry(const QString& name, const QDateTime& modified, qint64 size, int level,
                    unsigned mode)
    {
        zip_fileinfo info = {};
        if (mode != 0) {
            constexpr unsigned regularFile = 0100000;
            // The upper 16 bits of the external attributes hold a Unix mode: 0100000 marks a
            // regular file and the low nine bits are the permissions. Example: mode 0755 gives
            // 0100755 << 16.
            info.external_fa = uLong(regularFile | (mode & 0777)) << 16;
        }
        const QDate d = modified.date();
        const QTime t = modified.time();
        // DOS dates start in 1980.
        if (d.year() >= 1980) {
            // tm_mon counts from 0, while the year is given in full.
            info.tmz_date.tm_year = static_cast<uInt>(d.year());
            info.tmz_date.tm_mon = static_cast<uInt>(d.month() - 1);
            info.tmz_date.tm_mday = static_cast<uInt>(d.day());
            info.tmz_date.tm_hour = static_cast<uInt>(t.hour());
            info.tmz_date.tm_min = static_cast<uInt>(t.minute());
            info.tmz_date.tm_sec = static_cast<uInt>(t.second());
        } else {
            // Earlier times are stored as midnight on 1 January 1980; the other fields stay zero.
            info.tmz_date.tm_year = 1980;
            info.tmz_date.tm_mday = 1;
        }
        // Level 0 stores the file as it is; any other level deflates it.
        const int method = level == 0 ? 0 : Z_DEFLATED;
        // Files of 0xffffffff bytes or more need ZIP64 fields for their sizes.
        const int zip64 = size >= 0xffffffffLL ? 1 : 0;
        const bool ascii = isPlainAscii(name);
        // ASCII names are written as they are; other names are written as UTF-8, with bit 11 set
        // below.
        const QByteArray bytes = ascii ? name.toLatin1() : name.toUtf8();
        constexpr uLong utf8Name = 1UL << 11;
        // Made on Unix (3), by a writer of version 3.0 of the format.
        constexpr uLong madeOnUnix = (3UL << 8) | 30UL;
        // -MAX_WBITS gives raw deflate data without a zlib header. versionMadeBy is 0 when no mode
        // is recorded, so readers do not treat the attributes as Unix ones.
        return zipOpenNewFileInZip4_64(zip, bytes.constData(), &info, nullptr, 0, nullptr, 0,
                                       nullptr, method, level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, nullptr, 0, mode != 0 ? madeOnUnix : 0,
                                       ascii ? 0 : utf8Name, zip64) == ZIP_OK;
    }

    bool write(const char* data, qint64 size)
    {
        // size is cast to unsigned; addFile passes at most 1 MiB per call.
        return zipWriteInFileInZip(zip, data, static_cast<unsigned>(size)) == ZIP_OK;
    }

    bool endEntry() { return zipCloseFileInZip(zip) == ZIP_OK; }

    bool close()
    {
        // Clearing zip stops the destructor from closing the handle a second time.
        const int result = zipClose(zip, nullptr);
        zip = nullptr;
        return result == ZIP_OK;
    }

private:
    zipFile zip = nullptr;
};

bool addFile(ZipWriter& zip, const QString& sourcePath, const QString& entry, int level,
             QString* error)
{
    QFile in(sourcePath);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read (%2)").arg(sourcePath, in.errorString());
        return false;
    }
    const QFileInfo info(sourcePath);
    // Rebuilds the nine Unix permission bits from Qt's flags; for example, rwxr-xr-x gives 0755.
    // Set-id bits and the sticky bit are not carried.
    unsigned mode = 0;
    const QFile::Permissions p = info.permissions();
    mode |= (p & QFile::ReadOwner) ? 0400 : 0;
    mode |= (p & QFile::WriteOwner) ? 0200 : 0;
    mode |= (p & QFile::ExeOwner) ? 0100 : 0;
    mode |= (p & QFile::ReadGroup) ? 040 : 0;
    mode |= (p & QFile::WriteGroup) ? 020 : 0;
    mode |= (p & QFile::ExeGroup) ? 010 : 0;
    mode |= (p & QFile::ReadOther) ? 04 : 0;
    mode |= (p & QFile::WriteOther) ? 02 : 0;
    mode |= (p & QFile::ExeOther) ? 01 : 0;
    if (!zip.beginEntry(entry, info.lastModified(), info.size(), level, mode)) {
        *error = QStringLiteral("%1: cannot add to the archive").arg(entry);
        return false;
    }
    // Files are copied in 1 MiB pieces, so a large file is never held in memory whole.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0) {
            *error = QStringLiteral("%1: read error (%2)").arg(sourcePath, in.errorString());
            return false;
        }
        if (n == 0) {
            break;
        }
        if (!zip.write(buffer.constData(), n)) {
            *error = QStringLiteral("%1: cannot write to the archive").arg(entry);
            return false;
        }
    }
    if (!zip.endEntry()) {
        *error = QStringLiteral("%1: cannot finish the archive entry").arg(entry);
        return false;
    }
    return true;
}

bool addData(ZipWriter& zip, const QByteArray& data, const QString& entry, int level,
             QString* error)
{
    // The manifest has no source file, so it is stored as rw-r--r-- with the current time.
    if (!zip.beginEntry(entry, QDateTime::currentDateTime(), data.size(), level, 0644) ||
        !zip.write(data.constData(), data.size()) || !zip.endEntry()) {
        *error = QStringLiteral("%1: cannot write to the archive").arg(entry);
        return false;
    }
    return true;
}

QString directoryOf(const QString& relative)
{
    // Example: "bin/tools/run" gives "bin/tools", and a top-level "run" gives an empty string.
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

QString fileNameOf(const QString& relative)
{
    // With no slash, lastIndexOf gives -1 and the whole path is returned; "bin/run" gives "run".
    return relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
}

// The archive's path below the server's root, which the link to it carries.
QString servedPath(const Options& o)
{
    // Without an explicit archivePath, the output's file name is served from the root.
    return o.archivePath.isEmpty() ? QFileInfo(o.outputPath).fileName() : o.archivePath;
}

bool checkOptions(const Options& o, QString* error)
{
    if (!isSafeIdentity(o.project)) {
        *error = QStringLiteral("project \"%1\": must be non-empty letters, digits, '.', '_', "
                                "'-' or '+', not starting with '.'")
                     .arg(o.project);
        return false;
    }
    if (!isSafeIdentity(o.name)) {
        *error = QStringLiteral("name \"%1\": must be non-empty letters, digits, '.', '_', '-' "
                                "or '+', not starting with '.'")
                     .arg(o.name);
        return false;
    }
    if (o.type != QLatin1String("app") && o.type != QLatin1String("plugin")) {
        *error = QStringLiteral("type \"%1\": the updater installs only \"app\" and \"plugin\" "
                                "packages")
                     .arg(o.type);
        return false;
    }
    if (o.level < 0 || o.level > 9) {
        *error = QStringLiteral("level %1: must be 0 to 9").arg(o.level);
        return false;
    }
    if (!o.outputPath.endsWith(QLatin1String(".zip"))) {
        *error = QStringLiteral("%1: the archive's name must end in \".zip\"").arg(o.outputPath);
        return false;
    }
    const QString served = servedPath(o);
    // size() <= 4 refuses ".zip" on its own. Splitting on '/' refuses ".." only as a whole
    // component, so "a/../b.zip" fails while "a..b.zip" passes.
    if (!served.endsWith(QLatin1String(".zip")) || served.size() <= 4 ||
        served.startsWith(QLatin1Char('/')) ||
        served.split(QLatin1Char('/')).contains(QLatin1String("..")) || !isPlainAscii(served)) {
        *error = QStringLiteral("archive path \"%1\": must be a relative path of printable ASCII "
                                "ending in \".zip\", without \"..\"")
                     .arg(served);
        return false;
    }
    return true;
}

bool checkTrees(const Options& o, const Tree& tree, const Tree& previous,
                const QStringList& manifestNames, QString* error)
{
    // Example: project "proj", name "tool" and type "app" give the prefix "proj_tool_app", which
    // is matched against the last path component only.
    const QString prefix = QStringLiteral("%1_%2_%3").arg(o.project, o.name, o.type);
    for (const QString& file : tree.files) {
        const QString entry = file;
        if (!isPrintable(entry)) {
            *error = QStringLiteral("%1: file names must not hold control characters, "
                                    "bidirectional controls or bytes that are not UTF-8")
                         .arg(QDir(o.sourceDir).filePath(file));
            return false;
        }
        // The limit counts UTF-8 bytes, not characters: a name of 128 two-byte letters is 256
        // bytes long and fails.
        if (entry.toUtf8().size() > maxEntryNameBytes) {
            *error = QStringLiteral("%1: path longer than %2 bytes")
                         .arg(QDir(o.sourceDir).filePath(file))
                         .arg(maxEntryNameBytes);
            return false;
        }
        if (fileNameOf(file).startsWith(prefix)) {
            *error = QStringLiteral("%1: the installer never puts in place a file whose name "
                                    "begins with \"%2\"; rename it")
                         .arg(QDir(o.sourceDir).filePath(file), prefix);
            return false;
        }
        // The installer takes the entry at the archive's path for the manifest before the one
        // written here.
        if (manifestNames.contains(file)) {
            *error = QStringLiteral("%1: clashes with the package manifest \"%2\"; choose another "
                                    "archive name")
                         .arg(QDir(o.sourceDir).filePath(file), file);
            return false;
        }
        // The reverse case, a directory where a file used to be, is handled by listing removals
        // before additions in the manifest.
        if (previous.dirs.contains(file)) {
            *error = QStringLiteral("%1: was a directory in the previous release; the installer "
                                    "cannot replace a directory with a file")
                         .arg(QDir(o.sourceDir).filePath(file));
            return false;
        }
    }
    return true;
}

bool scanReleases(const Options& o, Tree* tree, Tree* previous, QString* error)
{
    if (!scan(o.sourceDir, tree, error)) {
        return false;
    }
    // The previous release is optional; without it nothing is removed and no clash between a file
    // and a directory is checked.
    if (!o.previousDir.isEmpty()) {
        if (!scan(o.previousDir, previous, error)) {
            return false;
        }
        // Compared after both scans have confirmed that each path is a directory, so neither
        // canonical path is empty here.
        if (QFileInfo(o.previousDir).canonicalFilePath() ==
            QFileInfo(o.sourceDir).canonicalFilePath()) {
            *error = QStringLiteral("%1: the previous release is the new release itself")
                         .arg(o.previousDir);
            return false;
        }
    }
    return true;
}

// The files of the previous release that the new one no longer holds.
QStringList removedSince(const Tree& previous, const Tree& tree)
{
    // Only files are compared, so a directory that disappeared is not listed as removed.
    const QSet<QString> present(tree.files.cbegin(), tree.files.cend());
    QStringList removed;
    for (const QString& file : previous.files) {
        if (!present.contains(file)) {
            removed.append(file);
        }
    }
    return removed;
}

// The files of the release and the manifest, into the archive at tempPath; bytes gets the size of
// the files.
bool writeArchive(const Options& o, const Tree& tree, const QStringList& removed,
                  const QString& manifestName, const QString& tempPath, qint64* bytes,
                  QString* error)
{
    ZipWriter zip;
    if (!zip.open(tempPath)) {
        *error = QStringLiteral("%1: cannot create the archive").arg(tempPath);
        return false;
    }
    // Files go in the sorted order of the scan, and the manifest is the last entry.
    for (const QString& file : tree.files) {
        const QString source = QDir(o.sourceDir).filePath(file);
        if (!addFile(zip, source, file, o.level, error)) {
            return false;
        }
        *bytes += QFileInfo(source).size();
    }
    // Every file of the release is listed as added, whether it changed or not.
    const QByteArray text = manifest(o.project, o.name, o.type, tree.files, removed);
    if (!addData(zip, text, manifestName, o.level, error)) {
        return false;
    }
    if (!zip.close()) {
        *error = QStringLiteral("%1: cannot finish the archive").arg(tempPath);
        return false;
    }
    return true;
}

} // namespace

QString manifestEntryFor(const QString& packageName)
{
    return ManifestLocator::nameEntry(packageName);
}

QByteArray manifest(const QString& project, const QString& name, const QString& type,
                    const QStringList& added, const QStringList& removed)
{
    QByteArray out;
    // QXmlStreamWriter escapes attribute values, so names that hold quotes or '&' keep their text.
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("package"));
    xml.writeAttribute(QStringLiteral("project"), project);
    xml.writeAttribute(QStringLiteral("name"), name);
    xml.writeAttribute(QStringLiteral("type"), type);
    // Removals first: a file that gives way to a directory of the same name must be gone
    // before the directory is made.
    const auto writeEntry = [&xml](const QString& relative, const char* action) {
        xml.writeEmptyElement(QStringLiteral("file"));
        // Example: "bin/run" is written with name "run" and path "bin"; a top-level file has an
        // empty path.
        xml.writeAttribute(QStringLiteral("name"), fileNameOf(relative));
        xml.writeAttribute(QStringLiteral("path"), directoryOf(relative));
        xml.writeAttribute(QStringLiteral("action"), QLatin1String(action));
    };
    for (const QString& file : removed) {
        writeEntry(file, "remove");
    }
    for (const QString& file : added) {
        writeEntry(file, "add");
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

bool build(const Options& o, Summary* summary, QString* error)
{
    if (!checkOptions(o, error)) {
        return false;
    }
    // The entry name the installer reads the manifest from, worked out from the package name.
    const QString manifestName = manifestEntryFor(o.name);

    Tree tree;
    Tree previous;
    if (!scanReleases(o, &tree, &previous, error)) {
        return false;
    }
    const QString outputAbsolute = QFileInfo(o.outputPath).absoluteFilePath();
    const QString sourceAbsolute = QDir(o.sourceDir).absolutePath() + QLatin1Char('/');
    // The source path ends in '/', so a sibling such as "/rel2/out.zip" is not taken to lie inside
    // "/rel".
    if (outputAbsolute.startsWith(sourceAbsolute)) {
        *error = QStringLiteral("%1: the archive would lie inside the directory it packs")
                     .arg(o.outputPath);
        return false;
    }
    // A release with no files is still allowed when the previous one had some, which gives a
    // package that only removes files.
    if (tree.files.isEmpty() && previous.files.isEmpty()) {
        *error = QStringLiteral("%1: holds no file; an empty package would change nothing")
                     .arg(o.sourceDir);
        return false;
    }
    // Every entry name the installer may take as a manifest for this served path and name;
    // checkTrees refuses a release file that has one of them.
    const QStringList manifestNames = ManifestLocator::candidates(
        ManifestLocator::linkEntryForPath(QLatin1Char('/') + servedPath(o)), o.name);
    if (!checkTrees(o, tree, previous, manifestNames, error)) {
        return false;
    }

    const QStringList removed = removedSince(previous, tree);

    // Written under a temporary name beside the target and renamed at the end, so a failure
    // never leaves a half-written archive where a server could pick it up.
    // A missing output directory is made only now that the input has passed its checks.
    const QFileInfo outInfo(outputAbsolute);
    if (!QFileInfo(outInfo.absolutePath()).isDir() && !QDir().mkpath(outInfo.absolutePath())) {
        *error = QStringLiteral("%1: directory %2 cannot be made")
                     .arg(o.outputPath, outInfo.absolutePath());
        return false;
    }
    // A hidden name in the output's own directory keeps the final rename within one file system.
    QTemporaryFile temp(outInfo.absolutePath() + QStringLiteral("/.") + outInfo.fileName() +
                        QStringLiteral(".XXXXXX"));
    if (!temp.open()) {
        *error = QStringLiteral("%1: cannot create a file in %2 (%3)")
                     .arg(o.outputPath, outInfo.absolutePath(), temp.errorString());
        return false;
    }
    const QString tempPath = temp.fileName();
    // Closed so minizip can open the file by its path. The QTemporaryFile object stays alive and
    // still deletes the file on any early return.
    temp.close();

    qint64 bytes = 0;
    if (!writeArchive(o, tree, removed, manifestName, tempPath, &bytes, error)) {
        return false;
    }
    // Until this rename succeeds, the output path is left untouched.
    if (std::rename(QFile::encodeName(tempPath).constData(),
                    QFile::encodeName(outputAbsolute).constData()) != 0) {
        *error = QStringLiteral("%1: cannot move the archive into place").arg(o.outputPath);
        return false;
    }
    // Without this, the destructor would try to remove the file by its old temporary name.
    temp.setAutoRemove(false);
    // Gives the archive rw-r--r-- instead of the owner-only mode that a temporary file is created
    // with.
    QFile::setPermissions(outputAbsolute, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                              QFile::ReadOther);
    // summary is optional and is filled only on success.
    if (summary != nullptr) {
        summary->manifestEntry = manifestName;
        summary->added = tree.files;
        summary->removed = removed;
        summary->bytes = bytes;
    }
    return true;
}

} // namespace PackageBuilder
