#pragma once

#include "entryindex.h"

#include <QByteArray>
#include <QString>

class QIODevice;

// Makes the content of one entry of a package without the package: from a file the
// installation already holds, from such a file and a patch, or from the entry's packed data
// fetched on its own. Whatever the source, the result is hashed as it is written and must be
// exactly the entry the publisher's index describes (size and hash); otherwise the destination
// is left as it was and the cause is returned. A wrong file is never put in place.
//
// Memory: files are moved in blocks of blockBytes. A patch is decoded into one space of the
// rebuilt file's size (never more than EntryIndex::maxPatchedFileSize), and the earlier file
// is mapped, not read into memory.
class EntryRebuilder
{
public:
    static constexpr int blockBytes = 256 * 1024;

    // Each writes the destination under a temporary name and renames it over destination once
    // it is exactly the entry.

    // Copies source to destination when source holds the entry's content.
    static bool fromInstalled(const QString& source, const IndexEntry& entry,
                              const QString& destination, QString* error);

    // Rebuilds the entry from base (the earlier file) and patchBytes (the patch as the index
    // lists it, one zstd frame made with base as its reference).
    static bool fromPatch(const QString& base, const IndexPatch& patch, const IndexEntry& entry,
                          const QByteArray& patchBytes, const QString& destination, QString* error);

    // Unpacks the entry's data as it lies in the package (packed.size() == entry.packedSize
    // bytes, stored or raw deflate), read from its current position.
    static bool fromPackageData(QIODevice& packed, const IndexEntry& entry,
                                const QString& destination, QString* error);
};
