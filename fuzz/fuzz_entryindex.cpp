// The entry index, as it comes from the update server: anything accepted is in its one
// canonical form (written back, it is the same bytes) and keeps the promises the planner
// relies on: entries in order, their data apart and inside the package, every patch naming
// an entry and lying inside the patch file.
#include "entryindex.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    EntryIndex index;
    QString error;
    if (!EntryIndex::parse(text, &index, &error)) {
        if (error.isEmpty()) {
            std::abort();
        }
        return 0;
    }
    if (index.toText() != text) {
        std::abort();
    }
    quint64 end = 0;
    for (const IndexEntry& e : index.entries) {
        if (e.dataOffset < end || e.dataOffset + e.packedSize > index.packageSize ||
            e.name.isEmpty() || e.hash.size() != 32) {
            std::abort();
        }
        end = e.dataOffset + e.packedSize;
    }
    for (const IndexPatch& p : index.patches) {
        if (index.find(p.entryName) < 0 || p.offset + p.length > index.patchFileSize) {
            std::abort();
        }
    }
    return 0;
}
