// velk-differentialplan INDEX INSTALLED_DIR [PACKAGE PATCH_FILE OUT_DIR]: plans a differential
// update of the installation in INSTALLED_DIR to the package that INDEX describes, as the updater
// would, and prints what it would fetch. Every file of the installation may serve as a
// source; each entry NAME replaces INSTALLED_DIR/NAME. Given the package and its patch file
// (the server's copies, read here only at the planned ranges), it then rebuilds every entry
// into OUT_DIR/NAME, each checked against the index, as the updater would after fetching.
//
// Output, one line: entries E disk D patch P fetch F ranges R patch-ranges Q
//                   fetch-bytes B fetched-entry-bytes G package-bytes S
// where G is what the fetched entries take in the package (the floor for whole entries).

#include "differentialplanner.h"
#include "entryindex.h"
#include "entryrebuilder.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    if (args.size() != 3 && args.size() != 6) {
        err << "usage: velk-differentialplan INDEX INSTALLED_DIR [PACKAGE PATCH_FILE OUT_DIR]\n";
        return 2;
    }
    QFile file(args.at(1));
    if (!file.open(QIODevice::ReadOnly)) {
        err << args.at(1) << ": " << file.errorString() << "\n";
        return 1;
    }
    EntryIndex index;
    QString error;
    if (!EntryIndex::parse(file.readAll(), &index, &error)) {
        err << args.at(1) << ": " << error << "\n";
        return 1;
    }
    const QDir root(args.at(2));
    QVector<PlanTarget> targets;
    for (const IndexEntry& e : index.entries) {
        targets.append({e.name, root.filePath(QString::fromUtf8(e.name))});
    }
    QStringList others;
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        others.append(it.next());
    }
    const DifferentialPlan plan = DifferentialPlanner::plan(index, targets, others);
    int counts[3] = {0, 0, 0};
    quint64 floor = 0;
    for (const DifferentialPlan::Step& step : plan.steps) {
        ++counts[int(step.source)];
        if (step.source == DifferentialPlan::Source::Fetch) {
            floor += index.entries.at(step.entry).packedSize;
        }
    }
    out << "entries " << plan.steps.size() << " disk " << counts[0] << " patch " << counts[1]
        << " fetch " << counts[2] << " ranges " << plan.packageSpans.size() << " patch-ranges "
        << plan.patchSpans.size() << " fetch-bytes " << plan.bytesToFetch()
        << " fetched-entry-bytes " << floor << " package-bytes " << plan.packageSize << "\n";
    if (args.size() == 3) {
        return 0;
    }
    QFile package(args.at(3));
    QFile patches(args.at(4));
    const QDir outDir(args.at(5));
    if (!package.open(QIODevice::ReadOnly) ||
        (!index.patches.isEmpty() && !patches.open(QIODevice::ReadOnly))) {
        err << args.at(3) << " or " << args.at(4) << ": cannot be read\n";
        return 1;
    }
    for (const DifferentialPlan::Step& step : plan.steps) {
        const IndexEntry& e = index.entries.at(step.entry);
        const QString destination = outDir.filePath(QString::fromUtf8(e.name));
        QDir().mkpath(QFileInfo(destination).absolutePath());
        bool made = false;
        if (step.source == DifferentialPlan::Source::Disk) {
            made = EntryRebuilder::fromInstalled(step.localPath, e, destination, &error);
        } else if (step.source == DifferentialPlan::Source::Patch) {
            const IndexPatch& p = index.patches.at(step.patch);
            patches.seek(qint64(p.offset));
            made = EntryRebuilder::fromPatch(step.localPath, p, e, patches.read(qint64(p.length)),
                                             destination, &error);
        } else {
            package.seek(qint64(e.dataOffset));
            made = EntryRebuilder::fromPackageData(package, e, destination, &error);
        }
        if (!made) {
            err << error << "\n";
            return 1;
        }
    }
    return 0;
}
