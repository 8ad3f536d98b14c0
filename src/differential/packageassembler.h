#pragma once

#include "centraldirectory.h"
#include "differentialplanner.h"
#include "entryindex.h"
#include "filestamp.h"
#include "runpackage.h"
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
// into a file of its own that the installation puts in place as it is, and checked against
// the publisher's index. Their places in the archive stay holes: the changed bytes are
// written once, not once into the archive and again out of it. The archive appears under its
// name only when it is complete.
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
        // "patches" and "manifest".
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
    // The entries rebuilt into files of their own, each in preparedDir(); the archive holds
    // their records and a hole where their bytes would be.
    const PreparedEntries& prepared() const { return preparedEntries; }
    static QString preparedDir(const QString& archivePath);

private:
    // An entry rebuilt into its place in the archive, and what became of it.
    struct Rebuilt
    {
        int entry = -1;
        StoredArchiveWriter::Slot slot;
        QString error;
        bool done = false;
    };

    // What one rebuilding thread reads from: its own handles on the fetched files.
    struct Sources;

    bool layOut(StoredArchiveWriter& out, QString* error);
    bool leftInPlace(int i);
    bool writeEntry(int i, StoredArchiveWriter& out, QString* error);
    bool rebuildChanged(QString* error);
    void rebuildOne(Rebuilt* job, Sources* sources);
    QString preparedFile(int entry) const;
    bool stopped(QString* error) const;

    Input in;
    QVector<Rebuilt> rebuilt;
    QHash<QString, FileStamp> inPlaceFiles;
    PreparedEntries preparedEntries;
};
