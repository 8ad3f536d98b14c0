#pragma once

#include "byterange.h"
#include "entryindex.h"
#include "filestamp.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// A file the package's manifest will put in place: the archive entry that carries it and the
// installed file it replaces (which need not exist).
struct PlanTarget
{
    QByteArray entryName;
    QString installedPath;
};

// Where each entry of a package comes from, and which bytes must be fetched for the rest.
struct DifferentialPlan
{
    enum class Source {
        Disk,  // an installed file already holds the content
        Patch, // an installed file and a patch from the patch file rebuild it
        Fetch, // its packed data is fetched from the package
    };
    using FileStamp = ::FileStamp;
    using KnownFile = ::KnownFile;
    struct Step
    {
        int entry = -1; // in the index's entries
        Source source = Source::Fetch;
        QString localPath; // Disk and Patch: the installed file used
        int patch = -1;    // Patch: in the index's patches
        // Disk: the file as it was when the planner found the entry's hash in it, so that it
        // can be taken without reading it again while it stays unchanged.
        FileStamp stamp;
        // Disk and Patch: the file's hash was taken from what was known of it, not read; its
        // content has to be checked as it is used.
        bool known = false;
    };
    using Span = ByteRange::Span;

    QVector<Step> steps;        // one per entry of the index, in the index's order
    QVector<Span> packageSpans; // of the package, ascending, apart
    QVector<Span> patchSpans;   // of the patch file, ascending, apart
    quint64 packageSize = 0;    // what fetching the whole package would move
    // The installed files read to hash them, and how many took a known hash instead.
    QStringList hashed;
    int knownHashes = 0;

    quint64 bytesToFetch() const;
};

// Decides, entry by entry, how to get a package's content with the fewest bytes fetched:
// an entry whose content an installed file already holds (the file it replaces, or any
// other file the manifest names, such as the old name of a renamed file) is taken from disk;
// an entry with a patch for an installed file's content is rebuilt from it; the rest is
// fetched. Fetched ranges closer than mergeGap are merged into one: a few bytes more on the
// wire cost less than another range (its part head in a multipart answer, a seek on the
// server); the gap stays small, since whole entries between changed ones are the common case
// and each merged-over entry is bytes the installation already has. Installed files are hashed only when their size could
// make them of use, each at most once, and not at all while they stay in a state whose content
// is known (Settings::known). Nothing here is trusted: the rebuilt and fetched
// entries are checked against the index by EntryRebuilder before use.
class DifferentialPlanner
{
public:
    struct Settings
    {
        quint64 mergeGap = 4096;
        // Installed files hashed at once.
        int hashThreads = 2;
        // Installed files by path whose content is known while they stay as they were: they
        // are not read.
        QHash<QString, DifferentialPlan::KnownFile> known;
        // Installed files by path as they were looked at a moment ago (while the index and
        // the manifest came): they are not looked at again. What is planned from them is
        // checked as it is used, like all the rest.
        QHash<QString, DifferentialPlan::FileStamp> looked;
    };

    // otherLocalFiles: further installed files whose content may serve (the files the
    // manifest removes).
    static DifferentialPlan plan(const EntryIndex& index, const QVector<PlanTarget>& targets,
                          const QStringList& otherLocalFiles, const Settings& settings);
    static DifferentialPlan plan(const EntryIndex& index, const QVector<PlanTarget>& targets,
                          const QStringList& otherLocalFiles = QStringList())
    {
        return plan(index, targets, otherLocalFiles, Settings());
    }
};
