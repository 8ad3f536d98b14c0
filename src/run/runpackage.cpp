/*
 * Builds a RunPackage from an update offer: the offer's address, its identity as UTF-8 bytes, its
 * link, its place in the run, and the archive path that PackagePaths derives from link and index.
 */
#include "runpackage.h"

#include "packagepaths.h"
#include "recordtext.h"
#include "update.h"

RunPackage RunPackage::ofOffer(const Update& offer, int index, const QString& workDir)
{
    RunPackage package;
    package.offer = &offer;
    package.identity = identityOf(offer);
    package.link = RecordText::utf8(offer.getLink());
    package.index = index;
    // An empty workDir asks for no path. A link PackagePaths refuses clears any partial path and
    // keeps its problem text.
    if (!workDir.isEmpty() &&
        !PackagePaths::archivePath(workDir, package.link, index, &package.archivePath,
                                   &package.archiveProblem)) {
        package.archivePath.clear();
    }
    return package;
}

PackageIdentity RunPackage::identityOf(const Update& offer)
{
    return PackageIdentity{
        QByteArray::fromStdString(offer.getProject()), QByteArray::fromStdString(offer.getName()),
        QByteArray::fromStdString(offer.getType()), QByteArray::fromStdString(offer.getVersion())};
}
