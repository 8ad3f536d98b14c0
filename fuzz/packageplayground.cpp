/*
 * A singleton scratch area in which package inputs are installed and rolled back. One temporary
 * directory holds four siblings: the installation root, the work directory, a sentinel directory
 * with a file beside the root, and a home. Each input goes through installArchive: reset rebuilds
 * root and work, VelkUpdatePackage installs from work and then unwinds, and check compares fresh
 * snapshots with those the constructor took. installWithManifest and the constructor build their
 * archives with zipOf from a fixed payload. The constructor must see a valid package install and
 * roll back, or the process aborts.
 */
#include "packageplayground.h"

#include "packagepaths.h"
#include "runenvironment.h"
#include "update.h"
#include "userprompt.h"
#include "velkupdatepackage.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <zip.h>

#include <cstdio>
#include <cstdlib>

namespace {

// One link serves both archivePath, which picks where the archive is stored in work, and the
// Update, so the package looks for the archive exactly where it was written.
const char* const packageLink = "http://updates.invalid/core.zip";

// Shows nothing and declines every retry, so no install waits on a user.
class SilentPrompt final : public UserPrompt
{
public:
    void showMessage(Kind, const QString&, const QString&) override {}
    bool askRetry(const QString&, const QString&) override { return false; }
};

bool writeFile(const QString& path, const QByteArray& content)
{
    // Parent directories first; the result is false when the file cannot be opened or is written
    // short.
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// Every file and directory below dir (relative path -> content; directories and links get a
// marker of their own), skipping the named top-level entries.
QMap<QString, QByteArray> snapshot(const QString& dir, const QStringList& skip = {})
{
    QMap<QString, QByteArray> result;
    // Hidden and System include dotfiles and special files; without FollowSymlinks the iterator
    // does not descend into linked directories.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(dir);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        // Skipping goes by the first path component, so "root/lib/libcore.so" is skipped when
        // "root" is named.
        if (skip.contains(relative.section(QLatin1Char('/'), 0, 0))) {
            continue;
        }
        const QFileInfo info = it.fileInfo();
        // The link test comes before isDir, because isDir follows the link: a link to a directory
        // would otherwise be recorded as a directory and then dropped by filesOf.
        if (info.isSymLink()) {
            result.insert(relative, "link -> " + QFile::encodeName(info.symLinkTarget()));
        } else if (info.isDir()) {
            result.insert(relative, "directory");
        } else {
            QFile file(path);
            // A file that cannot be read still gets an entry, so its presence is compared.
            result.insert(relative, file.open(QIODevice::ReadOnly) ? file.readAll() : "unreadable");
        }
    }
    return result;
}

// Files only: a rollback takes back the files it changed, not the directories made for them.
QMap<QString, QByteArray> filesOf(const QMap<QString, QByteArray>& all)
{
    QMap<QString, QByteArray> files;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it.value() != "directory") {
            files.insert(it.key(), it.value());
        }
    }
    return files;
}

void report(const char* what, const QMap<QString, QByteArray>& before,
            const QMap<QString, QByteArray>& after)
{
    std::fprintf(stderr, "package playground: %s\n", what);
    for (auto it = before.begin(); it != before.end(); ++it) {
        // The contains test also reports an entry with empty content that is gone, since value()
        // of a missing key is empty too.
        if (after.value(it.key()) != it.value() || !after.contains(it.key())) {
            std::fprintf(stderr, "  changed or gone: %s\n", qPrintable(it.key()));
        }
    }
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!before.contains(it.key())) {
            std::fprintf(stderr, "  new: %s\n", qPrintable(it.key()));
        }
    }
}

} // namespace

PackagePlayground& PackagePlayground::instance()
{
    // Built on the first call only, so the constructor's valid-install check runs once per
    // process.
    static PackagePlayground playground;
    return playground;
}

PackagePlayground::PackagePlayground()
{
    if (!scratch.isValid()) {
        std::fprintf(stderr, "package playground: no scratch directory\n");
        std::abort();
    }
    root = scratch.path() + QStringLiteral("/root");
    work = scratch.path() + QStringLiteral("/work");
    sentinel = scratch.path() + QStringLiteral("/sentinel");
    home = scratch.path() + QStringLiteral("/home");
    // Names an archive or manifest may aim at from the installation: its siblings.
    writeFile(sentinel + QStringLiteral("/keep.txt"), "sentinel");
    writeFile(sentinel + QStringLiteral("/lib/libkeep.so"), "sentinel library");
    writeFile(scratch.path() + QStringLiteral("/rootfile"), "beside the root");
    QDir().mkpath(home);
    // The snapshots follow reset, so rootBefore is the fresh installation that every input must
    // return to. Root and work are left out of outsideBefore because installs change them.
    reset();
    rootBefore = filesOf(snapshot(root));
    outsideBefore = snapshot(scratch.path(), {QStringLiteral("root"), QStringLiteral("work")});

    payload.insert("velk", "new client");
    payload.insert("lib/libcore.so", "new library");
    payload.insert("data/readme.txt", QByteArray(3000, 'r'));
    payload.insert("core_extra.txt", "extra");

    // A set-up that refused every package would send each input to the same early exit, and
    // the fuzzer would run on without a word: a valid package must go in first.
    QMap<QByteArray, QByteArray> valid = payload;
    valid.insert("core.xml", "<package project=\"velk\" name=\"core\" type=\"app\">"
                             "<file name=\"velk\" path=\"\" action=\"add\"/></package>");
    // installArchive runs check as well, so this also proves that the rollback and the untouched
    // siblings hold before any input.
    if (!installArchive(zipOf(valid))) {
        std::fprintf(stderr, "package playground: a valid package does not install\n");
        std::abort();
    }
}

void PackagePlayground::reset()
{
    // Both are removed completely, so nothing left by one input carries over into the next.
    QDir(root).removeRecursively();
    QDir(work).removeRecursively();
    writeFile(root + QStringLiteral("/velk"), "old client");
    writeFile(root + QStringLiteral("/lib/libcore.so"), "old library");
    writeFile(root + QStringLiteral("/data/readme.txt"), "old readme");
    writeFile(root + QStringLiteral("/fix.sh"), "exit 0\n");
    QDir().mkpath(work);
}

void PackagePlayground::check(bool installed, bool unwound, const char* stage) const
{
    // The outside is compared first, even when the unwind failed, so an escape out of the
    // installation is reported as such.
    const QMap<QString, QByteArray> outside =
        snapshot(scratch.path(), {QStringLiteral("root"), QStringLiteral("work")});
    if (outside != outsideBefore) {
        report(stage, outsideBefore, outside);
        std::fprintf(stderr, "  something outside the installation changed (install %s)\n",
                     installed ? "succeeded" : "failed");
        std::abort();
    }
    if (!unwound) {
        std::fprintf(stderr, "package playground: the rollback failed (install %s)\n",
                     installed ? "succeeded" : "failed");
        std::abort();
    }
    // Only files are compared, so directories an install created and left empty do not count as a
    // failed rollback.
    const QMap<QString, QByteArray> now = filesOf(snapshot(root));
    if (now != rootBefore) {
        report(stage, rootBefore, now);
        std::fprintf(stderr, "  the rollback did not restore the installation (install %s)\n",
                     installed ? "succeeded" : "failed");
        std::abort();
    }
}

bool PackagePlayground::installArchive(const QByteArray& archive)
{
    reset();
    QString path;
    // Failing to store the archive is a fault of the set-up, not of the input, so it aborts rather
    // than returns.
    if (!PackagePaths::archivePath(work, QString::fromLatin1(packageLink), 0, &path) ||
        !writeFile(path, archive)) {
        std::fprintf(stderr, "package playground: cannot store the archive\n");
        std::abort();
    }

    SilentPrompt prompt;
    RunEnvironment env;
    env.arguments =
        QStringList{root + QStringLiteral("/velk-updater"), QStringLiteral("-root"), root};
    // What start-up reads from -root: without it a client package is refused at its set-up,
    // and every input would stop there.
    env.installationDir = root;
    env.applicationDirPath = root;
    env.applicationFilePath = root + QStringLiteral("/velk-updater");
    env.homePath = home;
    env.prompt = &prompt;
    env.quit = [] {};
    // No process is started and quitting does nothing, so an install that tries to restart the
    // client stays inside this call.
    env.startDetached = [](const QString&, const QStringList&) { return false; };

    Update update("velk", "core", "app", "2.0", "", "", "", "", "", "", packageLink, false, 0);
    bool installed = false;
    bool unwound = false;
    {
        VelkUpdatePackage package(&update, env);
        QString errorText;
        QStringList fileList;
        installed = package.install(work, errorText, fileList);
        // The unwind runs whether or not the install succeeded, and both outcomes must leave root
        // as it was.
        unwound = package.unwind(work);
    }
    check(installed, unwound, "after install and rollback");
    return installed;
}

void PackagePlayground::installWithManifest(const QByteArray& manifest)
{
    QMap<QByteArray, QByteArray> entries = payload;
    // The input replaces only the manifest entry; the other entries are always the same payload.
    entries.insert("core.xml", manifest);
    installArchive(zipOf(entries));
}

QByteArray PackagePlayground::zipOf(const QMap<QByteArray, QByteArray>& entries) const
{
    // The zip is built beside the root, where check looks, and is removed before returning, so it
    // never shows up as a change outside the installation.
    const QString path = scratch.path() + QStringLiteral("/build.zip");
    const QByteArray native = QFile::encodeName(path);
    zipFile zip = zipOpen64(native.constData(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        std::abort();
    }
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        zip_fileinfo info{};
        // A zeroed zip_fileinfo gives every entry zero times and attributes, so equal maps give
        // equal archives.
        if (zipOpenNewFileInZip64(zip, it.key().constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, it.value().constData(), unsigned(it.value().size())) !=
                ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            std::abort();
        }
    }
    zipClose(zip, nullptr);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::abort();
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QFile::remove(path);
    return bytes;
}
