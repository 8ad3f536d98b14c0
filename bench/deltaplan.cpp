// velk-deltaplan INDEX INSTALLED_DIR: plans a differential update of the installation in
// INSTALLED_DIR to the package that INDEX describes, as the updater would, and prints what
// it would fetch. Every file of the installation may serve as a source; each entry NAME
// replaces INSTALLED_DIR/NAME.
//
// Output, one line: entries E disk D patch P fetch F ranges R patch-ranges Q
//                   fetch-bytes B fetched-entry-bytes G package-bytes S
// where G is what the fetched entries take in the package (the floor for whole entries).

#include "deltaplanner.h"
#include "entryindex.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        err << "usage: velk-deltaplan INDEX INSTALLED_DIR\n";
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
    const DeltaPlan plan = DeltaPlanner::plan(index, targets, others);
    int counts[3] = {0, 0, 0};
    quint64 floor = 0;
    for (const DeltaPlan::Step& step : plan.steps) {
        ++counts[int(step.source)];
        if (step.source == DeltaPlan::Source::Fetch) {
            floor += index.entries.at(step.entry).packedSize;
        }
    }
    out << "entries " << plan.steps.size() << " disk " << counts[0] << " patch " << counts[1]
        << " fetch " << counts[2] << " ranges " << plan.packageSpans.size() << " patch-ranges "
        << plan.patchSpans.size() << " fetch-bytes " << plan.bytesToFetch()
        << " fetched-entry-bytes " << floor << " package-bytes " << plan.packageSize << "\n";
    return 0;
}
