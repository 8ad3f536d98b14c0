/*
 * Builds the entry index and the optional patch file for a finished ZIP package. readEntries walks
 * the archive with minizip, unpacking each entry fully to hash it and to record where its packed
 * data starts, then sorts the entries by that offset. describePackage adds the identity, the hash
 * of the whole package and the hash of the tail. makePatches compares each large entry's source
 * file with the file at the same relative path in each earlier release, and through makePatch
 * appends one zstd frame per distinct base to a buffer whose offsets the index records. build
 * first removes earlier outputs, then writes the patch file before the index.
 */
#include "indexbuilder.h"

#include "contenthash.h"
#include "entryindex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <unzip.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace IndexBuilder {

namespace {

// A deleter, so the archive handle is closed on every return from readEntries.
struct UnzipCloser
{
    void operator()(void* zip) const { unzClose(zip); }
};

// A deleter, so the zstd context is freed on every return from makePatch.
struct CompressContext
{
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// Every entry of the archive: where its data starts (the library finds it past the local
// header), how it is packed, and the hash of what it unpacks to. Reading each entry to its
// end also checks its CRC, so the index describes the archive as the updater will read it.
bool readEntries(const QString& archive, QVector<IndexEntry>* entries, QString* error)
{
    std::unique_ptr<void, UnzipCloser> zip(unzOpen64(QFile::encodeName(archive).constData()));
    if (!zip) {
        *error = QStringLiteral("%1: cannot be read as a ZIP archive").arg(archive);
        return false;
    }
    // One 256 KiB buffer serves every entry; what it holds only feeds the hash.
    QByteArray block(256 * 1024, Qt::Uninitialized);
    for (int status = unzGoToFirstFile(zip.get()); status == UNZ_OK;
         status = unzGoToNextFile(zip.get())) {
        unz_file_info64 info;
        // A ZIP name length is a 16-bit field, so 65536 bytes hold any name plus its terminating
        // zero.
        char name[65536];
        if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
                UNZ_OK ||
            unzOpenCurrentFile(zip.get()) != UNZ_OK) {
            *error = QStringLiteral("%1: an entry cannot be read").arg(archive);
            return false;
        }
        IndexEntry entry;
        // The name is built from its recorded length rather than read up to a zero byte.
        entry.name = QByteArray(name, int(info.size_filename));
        // This is read after the entry is opened, when the library has moved past the local
        // header, so it is the offset of the packed bytes themselves.
        entry.dataOffset = quint64(unzGetCurrentFileZStreamPos64(zip.get()));
        entry.packedSize = info.compressed_size;
        entry.size = info.uncompressed_size;
        entry.method = int(info.compression_method);
        ContentHash hash;
        quint64 total = 0;
        for (;;) {
            const int got = unzReadCurrentFile(zip.get(), block.data(), unsigned(block.size()));
            // A negative count is an error from unpacking or from the CRC check at the entry's
            // end; the entry is closed before the return.
            if (got < 0) {
                unzCloseCurrentFile(zip.get());
                *error = QStringLiteral("%1: entry %2 cannot be unpacked")
                             .arg(archive, QString::fromUtf8(entry.name));
                return false;
            }
            if (got == 0) {
                break;
            }
            hash.add(block.constData(), got);
            total += quint64(got);
        }
        // Beyond the library's own close check, the number of bytes read must equal the recorded
        // size, and only method 0 (stored) and method 8 (deflated) are accepted.
        if (unzCloseCurrentFile(zip.get()) != UNZ_OK || total != entry.size ||
            (entry.method != 0 && entry.method != 8)) {
            *error = QStringLiteral("%1: entry %2 does not unpack to what the archive records")
                         .arg(archive, QString::fromUtf8(entry.name));
            return false;
        }
        entry.hash = hash.result();
        entries->append(entry);
    }
    // The central directory may list entries in any order; sorting by data offset gives the order
    // in which their bytes lie in the file.
    std::sort(entries->begin(), entries->end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.dataOffset < b.dataOffset; });
    return true;
}

// A zstd frame that turns base into target: base is the reference ("prefix") the frame's
// matches may point into, found by long-distance matching over a window that spans both.
bool makePatch(const QString& basePath, const QString& targetPath, int level, QByteArray* patch,
               QString* error)
{
    QFile base(basePath);
    QFile target(targetPath);
    if (!base.open(QIODevice::ReadOnly) || !target.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 or %2: cannot be read").arg(basePath, targetPath);
        return false;
    }
    const qint64 baseSize = base.size();
    const qint64 targetSize = target.size();
    // An empty file is not mapped; this static byte gives zstd a non-null address for an empty
    // prefix or an empty input.
    static const char empty = 0;
    const uchar* baseData = baseSize > 0 ? base.map(0, baseSize) : nullptr;
    const uchar* targetData = targetSize > 0 ? target.map(0, targetSize) : nullptr;
    if ((baseSize > 0 && baseData == nullptr) || (targetSize > 0 && targetData == nullptr)) {
        *error = QStringLiteral("%1 or %2: cannot be mapped").arg(basePath, targetPath);
        return false;
    }
    // Raises the window to the smallest power of two that covers base and target together, capped
    // at EntryIndex::maxPatchWindowLog. Example: a 3 MiB base and a 3 MiB target make 6 MiB, which
    // gives 2^23 = 8 MiB and windowLog 23.
    int windowLog = 10; // zstd's smallest window
    while (windowLog < EntryIndex::maxPatchWindowLog &&
           (quint64(1) << windowLog) < quint64(baseSize + targetSize)) {
        ++windowLog;
    }
    std::unique_ptr<ZSTD_CCtx, CompressContext> context(ZSTD_createCCtx());
    // compressBound is the largest frame zstd can produce from targetSize bytes, so a single call
    // always has room; the buffer is cut to the real size afterwards.
    const size_t bound = ZSTD_compressBound(size_t(targetSize));
    patch->resize(qsizetype(bound));
    const auto failed = [](size_t result) { return ZSTD_isError(result) != 0; };
    // contentSizeFlag writes the target's size into the frame header. A referenced prefix applies
    // only to the next compression, which is why it is set just before the single ZSTD_compress2
    // call.
    if (!context || failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level)) ||
        failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1)) ||
        failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLog)) ||
        failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1)) ||
        failed(ZSTD_CCtx_refPrefix(
            context.get(), baseData != nullptr ? static_cast<const void*>(baseData) : &empty,
            size_t(baseSize)))) {
        *error = QStringLiteral("%1: zstd refused the patch settings").arg(targetPath);
        return false;
    }
    const size_t made = ZSTD_compress2(
        context.get(), patch->data(), bound,
        targetData != nullptr ? static_cast<const void*>(targetData) : &empty, size_t(targetSize));
    if (ZSTD_isError(made)) {
        *error = QStringLiteral("%1: no patch from %2 (%3)")
                     .arg(targetPath, basePath, QString::fromUtf8(ZSTD_getErrorName(made)));
        return false;
    }
    patch->resize(qsizetype(made));
    return true;
}

bool writeFile(const QString& path, const QByteArray& content, QString* error)
{
    // QSaveFile writes to a temporary file and replaces path only on commit, so a failed write
    // leaves no partial file at path.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.commit()) {
        *error = QStringLiteral("%1: cannot be written (%2)").arg(path, file.errorString());
        return false;
    }
    // Gives the committed file the mode rw-r--r--.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                    QFile::ReadOther);
    return true;
}

// The package's identity, entries, hash and tail, as the index states them.
bool describePackage(const Options& o, EntryIndex* index, QString* error)
{
    index->project = o.project.toUtf8();
    index->name = o.name.toUtf8();
    index->type = o.type.toUtf8();
    index->version = o.version.toUtf8();
    if (!readEntries(o.archive, &index->entries, error)) {
        return false;
    }
    qint64 packageSize = 0;
    // Hashes the whole archive file and records its size in bytes.
    if (!ContentHash::ofFile(o.archive, &index->packageHash, &packageSize, error)) {
        return false;
    }
    index->packageSize = quint64(packageSize);
    {
        // The tail (the central directory) gives the entries' modes to an updater that fetches
        // the package in parts; its hash makes them the publisher's too.
        QFile archive(o.archive);
        // Hashes the archive from index->dataEnd() to the end of the file.
        if (!archive.open(QIODevice::ReadOnly) || !archive.seek(qint64(index->dataEnd())) ||
            !ContentHash::ofDevice(archive, &index->tailHash)) {
            *error = QStringLiteral("%1: cannot read the archive's tail: %2")
                         .arg(o.archive, archive.errorString());
            return false;
        }
    }
    return true;
}

// The patches from the earlier releases to each changed file that gets one: appended to
// patches and listed in the index.
bool makePatches(const Options& o, EntryIndex* index, QByteArray* patches, Summary* local,
                 QString* error)
{
    const QDir source(o.sourceDir);
    for (const IndexEntry& entry : qAsConst(index->entries)) {
        const QString relative = QString::fromUtf8(entry.name);
        const QString targetPath = source.filePath(relative);
        // Only entries of at least patchMinSize bytes whose file exists as a regular file in
        // sourceDir are considered; the others get no patch.
        if (entry.size < o.patchMinSize || !QFileInfo(targetPath).isFile()) {
            continue;
        }
        // Base hashes already handled for this entry, so identical files in several earlier
        // releases lead to a single patch.
        QSet<QByteArray> bases;
        for (const QString& earlier : o.deltaFrom) {
            const QString basePath = QDir(earlier).filePath(relative);
            const QFileInfo baseInfo(basePath);
            // A symbolic link or a missing path in an earlier release gives no base.
            if (baseInfo.isSymLink() || !baseInfo.isFile()) {
                continue;
            }
            // This check runs before hashing, so an oversized base is never read. The file is
            // listed once in the summary, however many releases hold it.
            if (entry.size > EntryIndex::maxPatchedFileSize ||
                quint64(baseInfo.size()) > EntryIndex::maxPatchedFileSize) {
                if (!local->tooLargeToPatch.contains(relative)) {
                    local->tooLargeToPatch.append(relative);
                }
                continue;
            }
            IndexPatch patch;
            patch.entryName = entry.name;
            patch.baseSize = quint64(baseInfo.size());
            if (!ContentHash::ofFile(basePath, &patch.baseHash, nullptr, error)) {
                return false;
            }
            // A base equal to the entry's content needs no patch, and a base already seen would
            // give the same frame again.
            if (patch.baseHash == entry.hash || bases.contains(patch.baseHash)) {
                continue;
            }
            // The hash is inserted before the frame is made, so a base whose frame is dropped
            // below is not tried again from another release.
            bases.insert(patch.baseHash);
            QByteArray frame;
            if (!makePatch(basePath, targetPath, o.patchLevel, &frame, error)) {
                return false;
            }
            // A patch no smaller than the packed entry saves nothing over fetching it.
            if (quint64(frame.size()) >= entry.packedSize) {
                continue;
            }
            // Frames are placed one after another, and offset is where this one starts. Example:
            // frames of 1200 and 800 bytes get offsets 0 and 1200, and patchFileSize becomes 2000.
            patch.offset = quint64(patches->size());
            patch.length = quint64(frame.size());
            *patches += frame;
            index->patches.append(patch);
            ++local->patches;
        }
    }
    return true;
}

} // namespace

QString indexPathFor(const QString& archive)
{
    return archive + QStringLiteral(".index");
}

QString patchPathFor(const QString& archive)
{
    return archive + QStringLiteral(".patch");
}

bool build(const Options& o, Summary* summary, QString* error)
{
    const QString indexPath = indexPathFor(o.archive);
    const QString patchPath = patchPathFor(o.archive);
    // What lies beside the archive from an earlier run no longer describes it.
    QFile::remove(indexPath);
    QFile::remove(indexPath + QStringLiteral(".minisig"));
    QFile::remove(patchPath);

    // Every earlier release is checked before any work starts, so a wrong path fails before the
    // archive is read.
    for (const QString& earlier : o.deltaFrom) {
        if (!QFileInfo(earlier).isDir()) {
            *error = QStringLiteral("%1: not a directory; --delta-from names an earlier release")
                         .arg(earlier);
            return false;
        }
    }
    EntryIndex index;
    if (!describePackage(o, &index, error)) {
        return false;
    }

    Summary local;
    QByteArray patches;
    if (!makePatches(o, &index, &patches, &local, error)) {
        return false;
    }
    // patchFileSize is 0 when no patch was made, which matches the absent patch file.
    index.patchFileSize = quint64(patches.size());
    local.patchBytes = index.patchFileSize;
    local.entries = index.entries.size();

    // No patch file is written when there are no patches; any file left from an earlier run was
    // removed above.
    if (!patches.isEmpty() && !writeFile(patchPath, patches, error)) {
        return false;
    }
    // The index is written last. If that fails, the patch file just written is removed, so neither
    // output remains.
    if (!writeFile(indexPath, index.toText(), error)) {
        QFile::remove(patchPath);
        return false;
    }
    // summary is optional and is filled only on success.
    if (summary != nullptr) {
        *summary = local;
    }
    return true;
}

} // namespace IndexBuilder
