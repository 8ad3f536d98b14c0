#pragma once

#include "centraldirectory.h"
#include "differentialplanner.h"
#include "entryindex.h"
#include "filestamp.h"
#include "storedarchivewriter.h"

#include <QHash>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>

// Writes the archive of a package assembled from its entries, following its plan: every
// entry rebuilt from a patch or from fetched bytes, copied from an installed file, or, where
// the file the entry replaces holds its content already, left out and left in place. The
// archive is laid out first, in the index's order, with a place kept for each entry to
// rebuild; those are then made on one thread per core (they inflate, decode and hash), each
// straight into its place and checked against the publisher's index. The archive appears
// under its name only when it is complete.
class PackageAssembler
{
public:
    // What the assembly reads: all of it lives as long as the assembler.
    struct Input
    {
        const EntryIndex* index = nullptr;
        const QVector<CentralDirectory::Record>* records = nullptr; // by the index's entries
        const DifferentialPlan* plan = nullptr;
        // By the index's entries: the path below the target of the one file the entry
        // replaces; empty where there is none.
        const QVector<QString>* soleTargets = nullptr;
        int manifestEntry = -1;
        QString targetDir;
        // Holds what was fetched: "package" (the package's bytes at their own offsets),
        // "patches" and "manifest"; rebuilt entries wait there until they are written.
        QString scratchDir;
        QString archivePath;
        // Set by another thread to stop the assembly soon.
        std::shared_ptr<std::atomic<bool>> stop;
        // Threads that rebuild entries; 0: one per core.
        int workers = 0;
    };

    explicit PackageAssembler(const Input& input) : in(input) {}

    // False with the cause in error; the archive is then not there.
    bool run(QString* error);
    // The installed files left in place, by their path below the target, with their state.
    const QHash<QString, FileStamp>& inPlace() const { return inPlaceFiles; }

private:
    // An entry rebuilt into its place in the archive, and what became of it.
    struct Rebuilt
    {
        int entry = -1;
        StoredArchiveWriter::Slot slot;
        quint32 crc = 0;
        QString error;
        bool done = false;
    };

    // What one rebuilding thread reads from: its own handles on the fetched files.
    struct Sources;

    bool layOut(StoredArchiveWriter& out, QString* error);
    bool leftInPlace(int i);
    bool writeEntry(int i, StoredArchiveWriter& out, QString* error);
    bool rebuildChanged(const StoredArchiveWriter& out, QString* error);
    void rebuildOne(Rebuilt* job, const StoredArchiveWriter& out, Sources* sources);
    bool stopped(QString* error) const;

    Input in;
    QVector<Rebuilt> rebuilt;
    QHash<QString, FileStamp> inPlaceFiles;
};
