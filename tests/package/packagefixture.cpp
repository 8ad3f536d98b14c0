/*
 * Supplies helpers the package tests share: a run environment over the sandbox whose quit only
 * counts, updates with fixed metadata, archives written where the download would keep them,
 * manifest XML built from text, and listings of leftover temporary files and install operations.
 */
#include "packagefixture.h"

#include "packagepaths.h"
#include "velkupdatepackage.h"

#include <QDirIterator>

RunEnvironment PackageFixture::environment()
{
    RunEnvironment env = sandbox.environment(&prompt);
    // Counting quit requests lets a test see that quitting was asked for without ending the run.
    env.quit = [this] { ++quitRequests; };
    return env;
}

Update PackageFixture::makeUpdate(const std::string& name, const std::string& type,
                                  const std::string& link, const std::string& project)
{
    return Update(project, name, type, "1.0", "description", "copyrights", "author", "webpage",
                  "email", "changelog", link, false, 0);
}

bool PackageFixture::writeArchive(const Update& update, const ZipBuilder& zip, int index)
{
    QString path;
    // The path comes from the work directory, the update's link read as Latin-1 bytes, and the
    // archive index.
    if (!PackagePaths::archivePath(
            workDir(),
            QString::fromLatin1(update.getLink().data(),
                                static_cast<qsizetype>(update.getLink().size())),
            index, &path)) {
        // No path could be derived, so nothing is written.
        return false;
    }
    return zip.write(path);
}

std::unique_ptr<VelkUpdatePackage> PackageFixture::package(Update& update)
{
    return std::make_unique<VelkUpdatePackage>(&update, environment());
}

QByteArray PackageFixture::manifest(const QByteArray& fileElements,
                                    const QByteArray& packageAttributes)
{
    // Attributes and file lines are pasted in unescaped, so callers must pass text that is already
    // valid XML.
    return "<?xml version=\"1.0\"?>\n<package " + packageAttributes + ">\n" + fileElements +
           "</package>\n";
}

QByteArray PackageFixture::fileElement(const QByteArray& name, const QByteArray& path,
                                       const QByteArray& action)
{
    // Values are not escaped, so a quote in name, path or action breaks the element.
    return "  <file name=\"" + name + "\" path=\"" + path + "\" action=\"" + action + "\"/>\n";
}

QStringList PackageFixture::temporaryLeftovers(const QString& dir)
{
    QStringList found;
    // QDir::Hidden is needed because the names begin with a dot.
    QDirIterator it(dir, {QStringLiteral(".velk-*")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        found << it.next();
    }
    return found;
}

QStringList PackageFixture::describe(const QVector<FileOperation>& ops)
{
    QStringList result;
    for (const FileOperation& op : ops) {
        result.append(QLatin1String(FileOperation::kindName(op.kind)) + QLatin1Char(' ') +
                      op.relative);
    }
    return result;
}
