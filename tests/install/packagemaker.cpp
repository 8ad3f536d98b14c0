/*
 * Builds test update packages from a recipe. Chained add, remove and addMissing calls collect File
 * entries, and from those one recipe yields its ZIP archive with a "<name>.xml" manifest, the
 * report lines the engine is expected to print, the Update record and the server's "request"
 * element. The link path ties these together: writeIntoWorkDir hands it to
 * PackagePaths::archivePath, the same path goes into makeUpdate's record, and serve-style callers
 * publish the archive under it. updateAnswer joins the request elements in the order given.
 */
#include "packagemaker.h"

#include "packagepaths.h"
#include "update.h"
#include "zipbuilder.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

QByteArray entryName(const PackageRecipe::File& file)
{
    // For example, path "lib" and name "new.so" give "lib/new.so", while an empty path gives just
    // "readme.txt".
    return file.path.isEmpty() ? file.name : file.path + '/' + file.name;
}

} // namespace

PackageRecipe PackageRecipe::make(const QByteArray& name, const QByteArray& type)
{
    PackageRecipe recipe;
    recipe.name = name;
    recipe.type = type;
    return recipe;
}

PackageRecipe& PackageRecipe::add(const QByteArray& path, const QByteArray& fileName,
                                  const QByteArray& content)
{
    // Listed in the manifest and present in the archive.
    files.append({path, fileName, content, "add", true});
    return *this;
}

PackageRecipe& PackageRecipe::remove(const QByteArray& path, const QByteArray& fileName)
{
    // Manifest only: empty content and inArchive false, so writeArchive leaves it out and
    // reportLines marks it "(removed)".
    files.append({path, fileName, QByteArray(), "remove", false});
    return *this;
}

PackageRecipe& PackageRecipe::addMissing(const QByteArray& path, const QByteArray& fileName)
{
    // Manifest says add, but inArchive is false, so the archive lacks the file and reportLines
    // leaves it out.
    files.append({path, fileName, QByteArray(), "add", false});
    return *this;
}

PackageRecipe& PackageRecipe::failAfterEntries()
{
    // Replaces any earlier tail. It uses the name and type as they are now, and only the project
    // differs ("someone-else").
    manifestTail =
        "<package project=\"someone-else\" name=\"" + name + "\" type=\"" + type + "\"/>";
    return *this;
}

QString PackageRecipe::linkPath() const
{
    // For example, "core" gives "/core.zip", and linkName "zolw" gives "/zolw.zip" whatever the
    // name is.
    return QLatin1Char('/') + QString::fromLatin1(linkName.isEmpty() ? name : linkName) +
           QStringLiteral(".zip");
}

QByteArray PackageRecipe::manifest() const
{
    // The file elements follow the order of the add, remove and addMissing calls, and manifestTail
    // comes after them all.
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package project=\"" + project +
                     "\" name=\"" + name + "\" type=\"" + type + "\">\n";
    for (const File& file : files) {
        xml += " <file name=\"" + file.name + "\" path=\"" + file.path + "\" action=\"" +
               file.action + "\"/>\n";
    }
    xml += manifestTail;
    xml += "</package>\n";
    return xml;
}

QStringList PackageRecipe::reportLines() const
{
    QStringList lines;
    for (const File& file : files) {
        if (file.action == "remove") {
            const QByteArray named = file.path.isEmpty() ? file.name : file.path + '/' + file.name;
            lines << QStringLiteral(" - %1 (removed)").arg(QString::fromLatin1(named));
        } else if (file.inArchive) {
            lines << QStringLiteral(" - ") + QString::fromLatin1(entryName(file));
        }
    }
    // Sorted as whole strings, so removed files mix in by path. For example, " - lib/libcompat.so
    // (removed)" sorts before " - lib/libvelkcore.so".
    lines.sort();
    return lines;
}

bool PackageRecipe::writeArchive(const QString& path, QString* error) const
{
    ZipBuilder zip;
    for (const File& file : files) {
        if (file.inArchive) {
            zip.addFile(entryName(file), file.content);
        }
    }
    // The manifest goes in last, under the package name even when linkName differs. Parent
    // directories of path are created first.
    zip.addFile(name + ".xml", manifest());
    QDir().mkpath(QFileInfo(path).absolutePath());
    return zip.write(path, error);
}

bool PackageRecipe::writeIntoWorkDir(const QString& workDir, int index,
                                     const QString& linkBase) const
{
    QString path;
    // An empty linkBase falls back to makeUpdate's default base. The archive then sits where the
    // path derived from that Update's link points.
    const QString base = linkBase.isEmpty() ? QStringLiteral("http://127.0.0.1") : linkBase;
    return PackagePaths::archivePath(workDir, base + linkPath(), index, &path) &&
           writeArchive(path);
}

Update* PackageRecipe::makeUpdate(const QString& linkBase) const
{
    const QByteArray link = (linkBase + linkPath()).toLatin1();
    // Returned on the heap; whoever adopts it owns it. The description "The <name> package" and
    // changelog "Fixes for <name>" match answerRequest's texts.
    return new Update(project.toStdString(), name.toStdString(), type.toStdString(),
                      version.toStdString(), "The " + name.toStdString() + " package", "", "", "",
                      "", "Fixes for " + name.toStdString(), link.toStdString(), false, 0);
}

QByteArray PackageRecipe::answerRequest(const QString& linkBase) const
{
    return "<request project=\"" + project + "\" name=\"" + name + "\" type=\"" + type +
           "\"><version>" + version + "</version><description>The " + name +
           " package</description><changelog>Fixes for " + name + "</changelog><link>" +
           (linkBase + linkPath()).toLatin1() + "</link></request>";
}

QByteArray updateAnswer(const QList<PackageRecipe>& packages, const QString& linkBase)
{
    // An empty list still gives a well-formed "<updates></updates>" answer.
    QByteArray answer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>";
    for (const PackageRecipe& package : packages) {
        answer += package.answerRequest(linkBase);
    }
    answer += "</updates>\n";
    return answer;
}
