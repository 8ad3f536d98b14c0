#include "entryrebuilder.h"

#include "archivereader.h"
#include "contenthash.h"
#include "outsidetext.h"
#include "unpackedfile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QTemporaryFile>

#include <libdeflate.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY // the stable output buffer
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>

namespace {

QString cannotRead(const QString& path, const QString& cause)
{
    return QCoreApplication::translate("translation", "Cannot read %1 (%2)", "nc").arg(path, cause);
}

// Named by the entry: the destination is a working file, which says nothing to whoever reads
// the reason.
QString notTheEntry(const IndexEntry& entry)
{
    return QCoreApplication::translate(
               "translation",
               "%1 could not be rebuilt: the result is not the content that the publisher's index "
               "names",
               "nc")
        .arg(OutsideText::line(entry.name));
}

// Hashes spans of a rebuilt file on a thread of its own while the next ones are
// made: for a large entry rebuilt from a patch, hashing costs more than rebuilding, and
// neither needs to wait for the other. The spans are read where they lie, not copied; a few
// may wait at once.
class HashPipe
{
public:
    HashPipe() { thread = std::thread([this] { run(); }); }
    ~HashPipe() { end(); }
    HashPipe(const HashPipe&) = delete;
    HashPipe& operator=(const HashPipe&) = delete;

    // count bytes at data, which stay there unchanged until the pipe has ended; waits while
    // the pipe is full.
    void hand(const char* data, size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return queued < depth; });
        spans[head] = {data, count};
        head = (head + 1) % depth;
        ++queued;
        changed.notify_all();
    }
    // Everything handed, hashed; the pipe is spent afterwards.
    QByteArray result()
    {
        end();
        return hash.result();
    }

private:
    static constexpr int depth = 4;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return queued > 0 || ending; });
            if (queued == 0) {
                return;
            }
            const Span span = spans[tail];
            lock.unlock();
            hash.add(span.data, qint64(span.count));
            lock.lock();
            tail = (tail + 1) % depth;
            --queued;
            changed.notify_all();
        }
    }

    void end()
    {
        if (!thread.joinable()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ending = true;
            changed.notify_all();
        }
        thread.join();
    }

    struct Span
    {
        const char* data = nullptr;
        size_t count = 0;
    };
    Span spans[depth];
    int head = 0; // where the next span goes
    int tail = 0; // the span being hashed, or next to be
    int queued = 0;
    bool ending = false;
    std::mutex mutex;
    std::condition_variable changed;
    ContentHash hash;
    std::thread thread;
};

// Takes the rebuilt bytes, hashes and counts them, and commits the destination only when
// they are exactly the entry; anything else leaves a destination file as it was.
class CheckedOutput
{
public:
    CheckedOutput(const IndexEntry& entry, const QString& target)
        : entry(entry), target(target),
          file(QFileInfo(target).absolutePath() + QStringLiteral("/.") +
               QFileInfo(target).fileName() + QStringLiteral(".XXXXXX"))
    {
    }

    // Large entries are hashed beside their making, handed with handSpan() instead of
    // write(). Without a thread to spare, they are hashed as they come.
    void hashAside()
    {
        try {
            pipe = std::make_unique<HashPipe>();
        } catch (const std::system_error&) {
        }
    }

    // Bytes that stay unchanged where they are until commit(): hashed there beside their
    // writing, when there is a thread to hash with.
    bool handSpan(const char* data, qint64 count, QString* error)
    {
        if (!pipe) {
            return write(data, count, error);
        }
        pipe->hand(data, size_t(count));
        return put(data, count, error);
    }

    bool open(QString* error)
    {
        if (!file.open()) {
            *error = QCoreApplication::translate("translation", "Cannot write %1 (%2)", "nc")
                         .arg(target, file.errorString());
            return false;
        }
        return true;
    }

    // False when the bytes go past the entry's size or cannot be written.
    bool write(const char* data, qint64 count, QString* error)
    {
        hash.add(data, count);
        return put(data, count, error);
    }

    bool commit(QString* error)
    {
        const QByteArray made = pipe ? pipe->result() : hash.result();
        if (written != entry.size || made != entry.hash) {
            *error = notTheEntry(entry);
            return false;
        }
        // Not synced: the result is a working file, made durable, if at all, by the
        // installation that takes it. Renamed over the destination in one step.
        if (!file.flush() || std::rename(QFile::encodeName(file.fileName()).constData(),
                                         QFile::encodeName(target).constData()) != 0) {
            *error = QCoreApplication::translate("translation", "Cannot write %1 (%2)", "nc")
                         .arg(target, file.errorString());
            return false;
        }
        file.setAutoRemove(false);
        return true;
    }

    // Anything not committed is removed with the object.

private:
    bool put(const char* data, qint64 count, QString* error)
    {
        if (written + quint64(count) > entry.size) {
            *error = notTheEntry(entry);
            return false;
        }
        if (file.write(data, count) != count) {
            *error = QCoreApplication::translate("translation", "Cannot write %1 (%2)", "nc")
                         .arg(target, file.errorString());
            return false;
        }
        written += quint64(count);
        // The installation syncs the file before its commit: its write-back starts as it is
        // made, beside the rest of the work, rather than all at once at the end.
        if (written - writtenBack >= UnpackedFile::writeBackStep && file.flush()) {
            ::sync_file_range(file.handle(), off_t(writtenBack), off_t(written - writtenBack),
                              SYNC_FILE_RANGE_WRITE);
            writtenBack = written;
        }
        return true;
    }

    const IndexEntry& entry;
    const QString& target;
    QTemporaryFile file;
    ContentHash hash;
    quint64 written = 0;
    quint64 writtenBack = 0;
    std::unique_ptr<HashPipe> pipe;
};

// Deflate adds 5 bytes to every 64 KiB it cannot shrink: packed data a little larger than
// the entry still fits.
const quint64 wholeLimit = ArchiveReader::wholeEntryLimit;

// How much of a patch the decoder is given at a time: a few KiB of a patch can make
// megabytes, and what is made is hashed only once the decoder hands it back.
const size_t patchStep = 4 * 1024;

struct Decompressor
{
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// An entry small enough to hold twice is inflated in one call, which is several times faster
// than the streaming inflater; data that ends early or late, or inflates to another size, is
// refused as damaged.
bool inflateWhole(QIODevice& packed, const IndexEntry& entry, CheckedOutput& out,
                  const QString& damaged, QString* error)
{
    std::unique_ptr<libdeflate_decompressor, Decompressor> inflater(
        libdeflate_alloc_decompressor());
    QByteArray input(qsizetype(entry.packedSize), Qt::Uninitialized);
    QByteArray output(qsizetype(entry.size), Qt::Uninitialized);
    if (!inflater || packed.read(input.data(), input.size()) != input.size()) {
        *error = damaged;
        return false;
    }
    size_t consumed = 0;
    size_t produced = 0;
    const libdeflate_result status = libdeflate_deflate_decompress_ex(
        inflater.get(), input.constData(), size_t(input.size()), output.data(),
        size_t(output.size()), &consumed, &produced);
    if (status == LIBDEFLATE_INSUFFICIENT_SPACE ||
        (status == LIBDEFLATE_SUCCESS && produced != size_t(output.size()))) {
        *error = notTheEntry(entry);
        return false;
    }
    if (status != LIBDEFLATE_SUCCESS || consumed != size_t(input.size())) {
        *error = damaged;
        return false;
    }
    return out.write(output.constData(), output.size(), error) && out.commit(error);
}

struct Unmap
{
    size_t size;
    void operator()(void* at) const { ::munmap(at, size); }
};

struct ZstdContext
{
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Decodes the patch into made, which has room for exactly size bytes, and hands what it
// makes to out as it comes; false, with error empty when the patch is at fault.
bool decodeInto(ZSTD_DCtx* context, const QByteArray& patchBytes, char* made, size_t size,
                CheckedOutput& out, QString* error)
{
    error->clear();
    ZSTD_outBuffer output = {made, size, 0};
    ZSTD_inBuffer input = {patchBytes.constData(), 0, 0};
    size_t handed = 0;
    size_t pending = 1;
    while (pending != 0) {
        // Fed a little at a time, so that what is made is handed on as it comes: most of a
        // patch's blocks are a few bytes that copy a long stretch of the earlier file.
        const size_t consumed = input.pos;
        const size_t produced = output.pos;
        input.size = std::min(size_t(patchBytes.size()), input.pos + patchStep);
        pending = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(pending)) {
            return false;
        }
        if (output.pos - handed >= size_t(EntryRebuilder::blockBytes) ||
            (pending == 0 && output.pos > handed)) {
            if (!out.handSpan(made + handed, qint64(output.pos - handed), error)) {
                return false;
            }
            handed = output.pos;
        }
        if (pending != 0 && input.pos == consumed && output.pos == produced &&
            input.size == size_t(patchBytes.size())) {
            return false; // the frame breaks off
        }
    }
    return true;
}

} // namespace

bool EntryRebuilder::fromInstalled(const QString& source, const IndexEntry& entry,
                                   const QString& destination, QString* error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = cannotRead(source, in.errorString());
        return false;
    }
    if (quint64(in.size()) != entry.size) {
        *error = notTheEntry(entry);
        return false;
    }
    CheckedOutput out(entry, destination);
    if (!out.open(error)) {
        return false;
    }
    QByteArray block(blockBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(block.data(), block.size());
        if (got < 0) {
            *error = cannotRead(source, in.errorString());
            return false;
        }
        if (got == 0) {
            break;
        }
        if (!out.write(block.constData(), got, error)) {
            return false;
        }
    }
    return out.commit(error);
}

bool EntryRebuilder::fromPatch(const QString& base, const IndexPatch& patch,
                               const IndexEntry& entry, const QByteArray& patchBytes,
                               const QString& destination, QString* error)
{
    const QString patchFailed =
        QCoreApplication::translate("translation", "The patch for %1 does not apply to %2", "nc")
            .arg(OutsideText::line(entry.name), base);
    // The bounds are the index's; checked here too, since they are what keeps memory bounded.
    if (patch.entryName != entry.name || entry.size > EntryIndex::maxPatchedFileSize ||
        patch.baseSize > EntryIndex::maxPatchedFileSize ||
        quint64(patchBytes.size()) != patch.length) {
        *error = patchFailed;
        return false;
    }
    // One frame that declares exactly the entry's size: the decoder then never keeps more
    // than that, whatever window the frame asks for.
    if (ZSTD_findFrameCompressedSize(patchBytes.constData(), size_t(patchBytes.size())) !=
            size_t(patchBytes.size()) ||
        ZSTD_getFrameContentSize(patchBytes.constData(), size_t(patchBytes.size())) != entry.size) {
        *error = patchFailed;
        return false;
    }
    QFile baseFile(base);
    if (!baseFile.open(QIODevice::ReadOnly)) {
        *error = cannotRead(base, baseFile.errorString());
        return false;
    }
    if (quint64(baseFile.size()) != patch.baseSize) {
        *error = patchFailed;
        return false;
    }
    // Mapped with its pages at once: the patch reads nearly all of the base, and one call that
    // maps what is cached costs far less than a fault for every page.
    const uchar* reference = nullptr;
    static const char empty = 0;
    std::unique_ptr<void, Unmap> mapping(nullptr, Unmap{size_t(patch.baseSize)});
    if (patch.baseSize > 0) {
        void* mapped = ::mmap(nullptr, size_t(patch.baseSize), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                              baseFile.handle(), 0);
        if (mapped == MAP_FAILED) {
            *error = cannotRead(base, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        mapping.reset(mapped);
        reference = static_cast<const uchar*>(mapped);
    }
    // The file is decoded straight into one space of its size, which the decoder also takes
    // as its window: it then neither keeps a window of its own nor copies out of it, and what
    // it has made is hashed and written from there.
    const size_t spaceBytes = size_t(qMax<quint64>(entry.size, 1));
    void* space = ::mmap(nullptr, spaceBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (space == MAP_FAILED) {
        *error = patchFailed;
        return false;
    }
    const std::unique_ptr<void, Unmap> spaceMapping(space, Unmap{spaceBytes});
    std::unique_ptr<ZSTD_DCtx, ZstdContext> context(ZSTD_createDCtx());
    if (!context ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                            EntryIndex::maxPatchWindowLog)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(
            context.get(), reference != nullptr ? static_cast<const void*>(reference) : &empty,
            size_t(patch.baseSize)))) {
        *error = patchFailed;
        return false;
    }
    // Declared after the space, so that its hashing has ended before the space goes.
    CheckedOutput out(entry, destination);
    if (!out.open(error)) {
        return false;
    }
    out.hashAside();
    if (!decodeInto(context.get(), patchBytes, static_cast<char*>(space), size_t(entry.size), out,
                    error)) {
        if (error->isEmpty()) {
            *error = patchFailed;
        }
        return false;
    }
    return out.commit(error);
}

bool EntryRebuilder::fromPackageData(QIODevice& packed, const IndexEntry& entry,
                                     const QString& destination, QString* error)
{
    const QString damaged =
        QCoreApplication::translate("translation", "Cannot read file from archive!", "nc");
    CheckedOutput out(entry, destination);
    if (!out.open(error)) {
        return false;
    }
    QByteArray input(blockBytes, Qt::Uninitialized);
    quint64 left = entry.packedSize;
    if (entry.method == 0) {
        while (left > 0) {
            const qint64 got = packed.read(input.data(), qint64(qMin<quint64>(left, blockBytes)));
            if (got <= 0) {
                *error = damaged;
                return false;
            }
            left -= quint64(got);
            if (!out.write(input.constData(), got, error)) {
                return false;
            }
        }
        return out.commit(error);
    }
    if (entry.method != 8) {
        *error = damaged;
        return false;
    }
    if (entry.size <= wholeLimit && entry.packedSize <= wholeLimit + wholeLimit / 256) {
        return inflateWhole(packed, entry, out, damaged, error);
    }
    z_stream stream = {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        *error = damaged;
        return false;
    }
    struct End
    {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};
    QByteArray output(blockBytes, Qt::Uninitialized);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.avail_in == 0) {
            if (left == 0) {
                // The data ends before the deflate stream does.
                *error = damaged;
                return false;
            }
            const qint64 got = packed.read(input.data(), qint64(qMin<quint64>(left, blockBytes)));
            if (got <= 0) {
                *error = damaged;
                return false;
            }
            left -= quint64(got);
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = uInt(got);
        }
        stream.next_out = reinterpret_cast<Bytef*>(output.data());
        stream.avail_out = uInt(output.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            *error = damaged;
            return false;
        }
        const qint64 produced = output.size() - qint64(stream.avail_out);
        if (!out.write(output.constData(), produced, error)) {
            return false;
        }
    }
    // Bytes after the end of the deflate stream are not part of any entry we know.
    if (left != 0 || stream.avail_in != 0) {
        *error = damaged;
        return false;
    }
    return out.commit(error);
}
