#include "archivereader.h"

#include "blockwriter.h"
#include "containedpath.h"
#include "freespace.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QStringDecoder>

#include <libdeflate.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The unzip library reads the archive's headers in small pieces, byte by byte, and jumps
// between the central directory at the end and the entries before it. Through the C library's
// stream that costs two system calls for every few kilobytes; here each of the two regions is
// served from a small window of its own. The entries' data does not pass through here: it is
// read in large blocks straight into the inflater's input (readAt).
class ArchiveReader::Source
{
public:
    static constexpr qint64 windowSize = 8 * 1024;

    explicit Source(int fd) : fd(fd)
    {
        struct stat st;
        size = ::fstat(fd, &st) == 0 ? quint64(st.st_size) : 0;
        for (Window& w : windows) {
            w.data.resize(windowSize);
        }
    }
    ~Source() { ::close(fd); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    uLong read(void* to, uLong count)
    {
        char* out = static_cast<char*>(to);
        uLong done = 0;
        while (done < count) {
            Window* w = windowAt(position);
            if (w == nullptr) {
                if (count - done >= windowSize) {
                    // A large piece goes straight to its reader.
                    const ssize_t n = readAt(out + done, count - done, position);
                    if (n <= 0) {
                        break;
                    }
                    done += uLong(n);
                    position += quint64(n);
                    continue;
                }
                w = fill(position);
                if (w == nullptr) {
                    break;
                }
            }
            const quint64 offset = position - w->start;
            const uLong n = uLong(std::min<quint64>(w->length - offset, count - done));
            std::memcpy(out + done, w->data.data() + offset, n);
            done += n;
            position += n;
        }
        return done;
    }

    long seek(ZPOS64_T offset, int origin)
    {
        quint64 base = 0;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
            base = position;
        } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
            base = size;
        } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
            return -1;
        }
        position = base + offset;
        return 0;
    }

    ZPOS64_T tell() const { return position; }
    int error() const { return failed ? 1 : 0; }

    // Up to count bytes from offset at; 0 at the end of the file, -1 on a read error.
    ssize_t readAt(char* to, size_t count, quint64 at)
    {
        ssize_t n;
        do {
            n = ::pread(fd, to, count, off_t(at));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            failed = true;
        }
        return n;
    }

    // The library's file functions over readers of this kind; *opened names the reader while
    // the archive is open.
    static zlib_filefunc64_def functions(Source** opened)
    {
        zlib_filefunc64_def f{};
        f.opaque = opened;
        f.zopen64_file = [](voidpf slot, const void* name, int mode) -> voidpf {
            if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) {
                return nullptr;
            }
            const int fd = ::open(static_cast<const char*>(name), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return nullptr;
            }
            auto* reader = new Source(fd);
            *static_cast<Source**>(slot) = reader;
            return reader;
        };
        f.zread_file = [](voidpf, voidpf stream, void* buf, uLong n) -> uLong {
            return static_cast<Source*>(stream)->read(buf, n);
        };
        f.zwrite_file = [](voidpf, voidpf, const void*, uLong) -> uLong { return 0; };
        f.ztell64_file = [](voidpf, voidpf stream) -> ZPOS64_T {
            return static_cast<Source*>(stream)->tell();
        };
        f.zseek64_file = [](voidpf, voidpf stream, ZPOS64_T offset, int origin) -> long {
            return static_cast<Source*>(stream)->seek(offset, origin);
        };
        f.zclose_file = [](voidpf slot, voidpf stream) -> int {
            auto* reader = static_cast<Source*>(stream);
            if (*static_cast<Source**>(slot) == reader) {
                *static_cast<Source**>(slot) = nullptr;
            }
            delete reader;
            return 0;
        };
        f.zerror_file = [](voidpf, voidpf stream) -> int {
            return static_cast<Source*>(stream)->error();
        };
        return f;
    }

    quint64 fileSize() const { return size; }

private:
    struct Window
    {
        std::vector<char> data;
        quint64 start = 0;
        quint64 length = 0;
        quint64 lastUse = 0;
    };

    Window* windowAt(quint64 at)
    {
        for (Window& w : windows) {
            if (at >= w.start && at < w.start + w.length) {
                w.lastUse = ++uses;
                return &w;
            }
        }
        return nullptr;
    }

    Window* fill(quint64 at)
    {
        Window* w = &windows[0];
        for (Window& candidate : windows) {
            if (candidate.lastUse < w->lastUse) {
                w = &candidate;
            }
        }
        w->length = 0;
        const ssize_t n = readAt(w->data.data(), w->data.size(), at);
        if (n <= 0) {
            return nullptr;
        }
        w->start = at;
        w->length = quint64(n);
        w->lastUse = ++uses;
        return w;
    }

    int fd;
    quint64 size = 0;
    quint64 position = 0;
    quint64 uses = 0;
    bool failed = false;
    Window windows[2];
};

namespace {

// Little-endian fields of a record read from the archive, by their byte offset.
class LittleEndian
{
public:
    explicit LittleEndian(const QByteArray& data)
        : bytes(reinterpret_cast<const uchar*>(data.constData()))
    {
    }
    quint32 word(size_t i) const { return quint32(bytes[i] | (bytes[i + 1] << 8)); }
    quint32 dword(size_t i) const { return word(i) | (word(i + 2) << 16); }
    quint64 qword(size_t i) const { return quint64(dword(i)) | (quint64(dword(i + 4)) << 32); }

private:
    const uchar* bytes;
};

// Where the ZIP64 record (id 1) lies among the extra fields of a directory header, which run
// from field to end within bytes. Malformed: a field claims more bytes than are left.
enum class Zip64Field { Found, Absent, Malformed };
Zip64Field findZip64Field(const LittleEndian& bytes, size_t field, size_t end, size_t* at,
                          size_t* size)
{
    while (field + 4 <= end) {
        const quint32 id = bytes.word(field);
        const size_t length = bytes.word(field + 2);
        if (field + 4 + length > end) {
            return Zip64Field::Malformed;
        }
        if (id == 0x0001) {
            *at = field + 4;
            *size = length;
            return Zip64Field::Found;
        }
        field += 4 + length;
    }
    return Zip64Field::Absent;
}

// The unzip library cannot open an archive that is nothing but its end record (it takes a
// record found at offset 0 for none found), yet that is what an archive without entries is.
bool isEmptyArchive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = file.read(22);
    if (head.size() != 22 || !head.startsWith(QByteArrayLiteral("PK\x05\x06"))) {
        return false;
    }
    auto word = [&head](int at) {
        return static_cast<quint16>(static_cast<quint8>(head.at(at)) |
                                    (static_cast<quint8>(head.at(at + 1)) << 8));
    };
    // No entries on this disk or in all, and nothing after the record but its comment.
    return word(8) == 0 && word(10) == 0 && file.size() == 22 + word(20);
}

} // namespace

quint32 ArchiveReader::checksum(quint32 crc, const char* data, size_t size)
{
    return libdeflate_crc32(crc, data, size);
}

ArchiveReader::~ArchiveReader()
{
    if (zip != nullptr) {
        unzClose(zip);
    }
    if (decompressor != nullptr) {
        libdeflate_free_decompressor(decompressor);
    }
}

ArchiveReader::Opened ArchiveReader::open(const QString& path)
{
    zlib_filefunc64_def io = Source::functions(&source);
    zip = unzOpen2_64(QFile::encodeName(path).constData(), &io);
    if (zip == nullptr) {
        return isEmptyArchive(path) ? Opened::Empty : Opened::Failed;
    }
    return Opened::Ok;
}

namespace {

ArchiveReader::Step stepFor(int status)
{
    if (status == UNZ_OK) {
        return ArchiveReader::Step::AtEntry;
    }
    return status == UNZ_END_OF_LIST_OF_FILE ? ArchiveReader::Step::End
                                             : ArchiveReader::Step::Damaged;
}

} // namespace

bool ArchiveReader::checkSpace(const QString& dir, QString* problem, quint64 present)
{
    quint64 entries = 0;
    quint64 total = 0;
    Step step = first();
    while (step == Step::AtEntry) {
        unz_file_info64 info;
        if (!currentInfo(&info)) {
            step = Step::Damaged;
            break;
        }
        if (++entries > bounds.maxEntries) {
            *problem = QCoreApplication::translate(
                           "translation", "The update archive holds more than %1 files!", "nc")
                           .arg(bounds.maxEntries);
            return false;
        }
        // Saturates: declared sizes that wrap around must not add up to something small.
        total = info.uncompressed_size > ~quint64(0) - total ? ~quint64(0)
                                                             : total + info.uncompressed_size;
        if (info.uncompressed_size > bounds.maxTotalSize || total > bounds.maxTotalSize) {
            *problem = QCoreApplication::translate(
                           "translation", "The update archive unpacks to more than %1!", "nc")
                           .arg(QLocale::system().formattedDataSize(qint64(bounds.maxTotalSize)));
            return false;
        }
        step = next();
    }
    if (step == Step::Damaged) {
        *problem =
            QCoreApplication::translate("translation", "Cannot read file from archive!", "nc");
        return false;
    }
    FreeSpace::Figures room;
    QString unknown;
    const quint64 needed = total - qMin(total, present);
    if (FreeSpace::of(dir, &room, &unknown) && needed > quint64(room.available)) {
        *problem =
            QCoreApplication::translate(
                "translation",
                "Not enough free space in %1 to unpack the update (%2 needed, %3 free)!", "nc")
                .arg(dir,
                     QLocale::system().formattedDataSize(
                         qint64(qMin<quint64>(needed, quint64(1) << 62))),
                     QLocale::system().formattedDataSize(room.available));
        return false;
    }
    return true;
}

ArchiveReader::Step ArchiveReader::first()
{
    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        return Step::Damaged;
    }
    if (global.number_entry == 0) {
        return Step::End;
    }
    return stepFor(unzGoToFirstFile(zip));
}

ArchiveReader::Step ArchiveReader::next()
{
    return stepFor(unzGoToNextFile(zip));
}

bool ArchiveReader::readEntry(QByteArray* name, bool* encrypted)
{
    // The name's length first, so that a long name is read whole.
    unz_file_info64 info;
    if (!currentInfo(&info)) {
        return false;
    }
    *name = QByteArray(static_cast<qsizetype>(info.size_filename), '\0');
    unz_file_info64 again;
    if (!name->isEmpty() &&
        unzGetCurrentFileInfo64(zip, &again, name->data(), static_cast<uLong>(name->size()),
                                nullptr, 0, nullptr, 0) != UNZ_OK) {
        return false;
    }
    *encrypted = (info.flag & 1U) != 0;
    entryPackedSize = info.compressed_size;
    entrySize = info.uncompressed_size;
    entryCrc = quint32(info.crc);
    entryRecord.flags = quint16(info.flag);
    entryRecord.madeBy = quint16(info.version);
    entryRecord.external = quint32(info.external_fa);
    return true;
}

QString ArchiveReader::decodeName(const QByteArray& raw, bool flaggedUtf8)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(raw);
    if (flaggedUtf8 || !utf8.hasError()) {
        return decoded;
    }
    return QString::fromLatin1(raw);
}

QString ArchiveReader::entryKey(const QString& name)
{
    QString key;
    return ContainedPath::cleanRelative(name, &key) ? key : name;
}

bool ArchiveReader::currentInfo(unz_file_info64* info)
{
    if (unzGetCurrentFileInfo64(zip, info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return false;
    }
    return (info->uncompressed_size != 0xFFFFFFFFu && info->compressed_size != 0xFFFFFFFFu) ||
           readZip64Sizes(info);
}

bool ArchiveReader::readCentralHeader(const unz_file_info64& info, QByteArray* header)
{
    if (source == nullptr) {
        return false;
    }
    const quint64 at = unzGetOffset64(zip);
    const size_t length = 46 + info.size_filename + info.size_file_extra;
    header->resize(qsizetype(length));
    return source->readAt(header->data(), length, at) == ssize_t(length) &&
           header->startsWith(QByteArrayLiteral("PK\x01\x02"));
}

// The library (1.1) compares the 32-bit size fields with a 64-bit -1 before it looks for their
// 64-bit values, so on this platform it never reads them: an archive that records its sizes
// in the ZIP64 extra field (as "zip -fz" writes every entry) shows 0xFFFFFFFF for them. They
// are read here from the entry's header in the central directory, where the library stands.
bool ArchiveReader::readZip64Sizes(unz_file_info64* info)
{
    QByteArray header;
    if (!readCentralHeader(*info, &header)) {
        return false;
    }
    const LittleEndian bytes(header);
    // The record holds, in this order, only the fields whose 32-bit form is 0xFFFFFFFF.
    const bool wantSize = bytes.dword(24) == 0xFFFFFFFFu;
    const bool wantPacked = bytes.dword(20) == 0xFFFFFFFFu;
    const size_t field = 46 + info->size_filename;
    size_t value = 0;
    size_t size = 0;
    const Zip64Field found =
        findZip64Field(bytes, field, field + info->size_file_extra, &value, &size);
    if (found != Zip64Field::Found) {
        // No ZIP64 record: the sizes really are 0xFFFFFFFF.
        return found == Zip64Field::Absent;
    }
    const size_t needed = (wantSize ? 8 : 0) + (wantPacked ? 8 : 0);
    if (size < needed) {
        return false;
    }
    if (wantSize) {
        info->uncompressed_size = bytes.qword(value);
        value += 8;
    }
    if (wantPacked) {
        info->compressed_size = bytes.qword(value);
    }
    return true;
}

ArchiveReader::EntryPosition ArchiveReader::position()
{
    unz64_file_pos at{};
    unzGetFilePos64(zip, &at);
    return {at.pos_in_zip_directory, at.num_of_file};
}

bool ArchiveReader::goTo(const EntryPosition& at)
{
    unz64_file_pos pos{};
    pos.pos_in_zip_directory = at.directoryOffset;
    pos.num_of_file = at.index;
    return zip != nullptr && unzGoToFilePos64(zip, &pos) == UNZ_OK;
}

bool ArchiveReader::readZip64Offset(const unz_file_info64& info, quint64* offset, bool* inRecord)
{
    *inRecord = false;
    QByteArray header;
    if (!readCentralHeader(info, &header)) {
        return false;
    }
    const LittleEndian bytes(header);
    if (bytes.dword(42) != 0xFFFFFFFFu) {
        *offset = bytes.dword(42);
        return true;
    }
    // The ZIP64 record holds the sizes before the offset, each only where its 32-bit field is
    // 0xFFFFFFFF.
    const size_t field = 46 + info.size_filename;
    size_t value = 0;
    size_t size = 0;
    if (findZip64Field(bytes, field, field + info.size_file_extra, &value, &size) !=
        Zip64Field::Found) {
        return false;
    }
    const size_t skip =
        (bytes.dword(24) == 0xFFFFFFFFu ? 8 : 0) + (bytes.dword(20) == 0xFFFFFFFFu ? 8 : 0);
    if (size < skip + 8) {
        return false;
    }
    *offset = bytes.qword(value + skip);
    *inRecord = true;
    return true;
}

ArchiveReader::Unpacked ArchiveReader::openData(quint64* dataAt, int* method)
{
    const auto cannotOpen = [this](const QString& why) {
        failure = why;
        return Unpacked::CannotOpen;
    };
    const QString damagedHeader =
        QCoreApplication::translate("translation", "its local header is missing or damaged", "nc");
    unz_file_info64 info;
    quint64 localAt = 0;
    bool inRecord = false;
    if (source == nullptr || !currentInfo(&info) || !readZip64Offset(info, &localAt, &inRecord)) {
        return cannotOpen(damagedHeader);
    }
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        return cannotOpen(
            QCoreApplication::translate(
                "translation", "it is packed by method %1, which is not supported here", "nc")
                .arg(info.compression_method));
    }
    if (inRecord) {
        // The library (1.1) cannot take the offset of the local header from the ZIP64 record
        // (the same fault as with the sizes, see readZip64Sizes), so the header is found and
        // checked here: its signature, its method, and where its data begins.
        uchar local[30];
        if (source->readAt(reinterpret_cast<char*>(local), sizeof local, localAt) !=
                ssize_t(sizeof local) ||
            std::memcmp(local, "PK\x03\x04", 4) != 0) {
            return cannotOpen(damagedHeader);
        }
        const auto word = [&local](size_t i) { return quint32(local[i] | (local[i + 1] << 8)); };
        if (word(8) != info.compression_method) {
            return cannotOpen(damagedHeader);
        }
        *method = int(info.compression_method);
        *dataAt = localAt + 30 + word(26) + word(28);
        if (*dataAt > source->fileSize() || source->fileSize() - *dataAt < info.compressed_size) {
            return cannotOpen(damagedHeader);
        }
        return Unpacked::Done;
    }
    // The library finds the entry's data and checks its local header; the data itself is read
    // and inflated here, in large blocks.
    int level = 0;
    if (unzOpenCurrentFile2(zip, method, &level, 1) != UNZ_OK) {
        return cannotOpen(damagedHeader);
    }
    *dataAt = unzGetCurrentFileZStreamPos64(zip);
    return Unpacked::Done;
}

bool ArchiveReader::claimData(quint64 dataAt)
{
    if (entryPackedSize == 0) {
        return true;
    }
    const quint64 end = dataAt + entryPackedSize;
    const auto after = dataRanges.lower_bound(dataAt);
    const bool overlaps = end < dataAt || (after != dataRanges.end() && after->first < end) ||
                          (after != dataRanges.begin() && std::prev(after)->second > dataAt);
    if (overlaps) {
        failure = QCoreApplication::translate("translation",
                                              "the entry shares its data with another entry", "nc");
        return false;
    }
    dataRanges.emplace(dataAt, end);
    return true;
}

ArchiveReader::Unpacked ArchiveReader::locate()
{
    failure.clear();
    quint64 dataAt = 0;
    int method = 0;
    const Unpacked opened = openData(&dataAt, &method);
    if (opened != Unpacked::Done) {
        return opened;
    }
    // Closing an entry that openData found by itself is refused by the library, harmlessly.
    unzCloseCurrentFile(zip);
    return claimData(dataAt) ? Unpacked::Done : Unpacked::ReadFailed;
}

ArchiveReader::Unpacked ArchiveReader::unpack(EntrySink& out, QByteArray& output,
                                              QString* errorText)
{
    failure.clear();
    quint64 dataAt = 0;
    int method = 0;
    const Unpacked opened = openData(&dataAt, &method);
    if (opened != Unpacked::Done) {
        return opened;
    }
    if (!claimData(dataAt)) {
        unzCloseCurrentFile(zip);
        return Unpacked::ReadFailed;
    }
    const Unpacked unpacked = unpackData(dataAt, method, out, output, errorText);
    unzCloseCurrentFile(zip);
    return unpacked;
}

ArchiveReader::Unpacked ArchiveReader::readFailed(const QString& why)
{
    failure = why;
    return Unpacked::ReadFailed;
}

namespace {

// A buffer of at least size bytes, kept for the next entry. Grown in steps, never shrunk: its
// size is bounded by the largest entry inflated whole.
char* reserve(std::unique_ptr<char[]>* buffer, size_t* capacity, size_t size)
{
    if (*capacity < size || *buffer == nullptr) {
        const size_t cap = std::max(size, size_t(ArchiveReader::wholeEntryLimit));
        const size_t grown =
            std::min(cap, std::max({size, *capacity + *capacity / 2, size_t(64 * 1024)}));
        buffer->reset(); // the old one goes first, so that two never add up
        buffer->reset(new (std::nothrow) char[grown]);
        *capacity = *buffer == nullptr ? 0 : grown;
    }
    return buffer->get();
}

} // namespace

// An entry streamed through the writer's blocks: where its packed data goes on and what of its
// unpacked bytes has been checked so far.
struct ArchiveReader::Streamed
{
    BlockWriter& writer;
    quint64 at;   // where the next packed bytes are read
    quint64 left; // packed bytes not read yet
    quint64 produced = 0;
    quint32 sum = 0;
};

namespace {

// The sink refused bytes: that, not the data, is what failed.
ArchiveReader::Unpacked sinkRefused(BlockWriter& writer, QString* errorText)
{
    writer.finish(errorText);
    return ArchiveReader::Unpacked::WriteFailed;
}

} // namespace

// Unpacks the data of one entry, which starts at offset at, into out: inflated, or copied when
// stored. The result has to match the size and checksum that the archive's directory records,
// or it is not the file that was packed and must not be installed. Input and output each pass
// through a large block of their own, so that the inflater's bookkeeping (it keeps the last
// 32 KiB it produced) is paid once per block, not once per small piece.
ArchiveReader::Unpacked ArchiveReader::unpackData(quint64 at, int method, EntrySink& out,
                                                  QByteArray& output, QString* errorText)
{
    // Deflate adds 5 bytes to every 64 KiB of data it cannot shrink, so the packed data of an
    // entry that fits may be a little larger than the entry; anything more is streamed.
    if (method == Z_DEFLATED && entrySize <= wholeEntryLimit &&
        entryPackedSize <= wholeEntryLimit + wholeEntryLimit / 256 && prepareWhole()) {
        return inflateWhole(at, out, errorText);
    }

    // Large entries are written on a thread of their own while the next blocks are inflated,
    // through blocks carved from the buffer for whole entries, so that they hold no more memory
    // than an entry inflated whole. Small ones are not worth a thread.
    char* ring = nullptr;
    if (entrySize > quint64(writeBlocks) * blockSize) {
        ring = reserve(&wholeOutput, &wholeOutputCapacity, size_t(writeBlocks) * blockSize);
    }
    BlockWriter writer(out, ring != nullptr ? ring : output.data(),
                       ring != nullptr ? size_t(blockSize) : size_t(output.size()), writeBlocks,
                       ring != nullptr);
    Streamed stream{writer, at, entryPackedSize};
    const Unpacked streamed =
        method == 0 ? copyStored(stream, errorText) : inflateStreamed(stream, errorText);
    if (streamed != Unpacked::Done) {
        return streamed;
    }
    if (!writer.finish(errorText)) {
        return Unpacked::WriteFailed;
    }
    if (stream.produced != entrySize) {
        return readFailed(QCoreApplication::translate(
            "translation", "it unpacks to less than its declared size", "nc"));
    }
    if (stream.sum != entryCrc) {
        return readFailed(
            QCoreApplication::translate("translation", "its CRC-32 checksum does not match", "nc"));
    }
    return Unpacked::Done;
}

// Reads up to want bytes of packed data into to; false at a read error or an early end.
bool ArchiveReader::readPacked(Streamed& stream, char* to, size_t want, ssize_t* n)
{
    *n = source->readAt(to, size_t(std::min<quint64>(stream.left, want)), stream.at);
    if (*n <= 0) {
        failure = QCoreApplication::translate("translation", "the archive ends early", "nc");
        return false;
    }
    stream.at += quint64(*n);
    stream.left -= quint64(*n);
    return true;
}

// Checks n more bytes of the unpacked file; never more than the directory promised.
bool ArchiveReader::checkUnpacked(Streamed& stream, const char* data, size_t n)
{
    stream.produced += n;
    if (stream.produced > entrySize) {
        readFailed(QCoreApplication::translate("translation",
                                               "it unpacks to more than its declared size", "nc"));
        return false;
    }
    stream.sum = checksum(stream.sum, data, n);
    return true;
}

ArchiveReader::Unpacked ArchiveReader::copyStored(Streamed& stream, QString* errorText)
{
    BlockWriter& writer = stream.writer;
    while (stream.left > 0) {
        char* block = writer.next();
        if (block == nullptr) {
            return sinkRefused(writer, errorText);
        }
        ssize_t n = 0;
        if (!readPacked(stream, block, writer.blockBytes(), &n)) {
            return Unpacked::ReadFailed;
        }
        if (!checkUnpacked(stream, block, size_t(n))) {
            return Unpacked::ReadFailed;
        }
        writer.hand(size_t(n));
    }
    return Unpacked::Done;
}

ArchiveReader::Unpacked ArchiveReader::inflateStreamed(Streamed& stream, QString* errorText)
{
    BlockWriter& writer = stream.writer;
    if (input.isEmpty()) {
        input = QByteArray(blockSize, Qt::Uninitialized);
    }
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return Unpacked::ReadFailed;
    }
    struct Ender
    {
        z_stream* z;
        ~Ender() { inflateEnd(z); }
    } ender{&z};
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        char* block = writer.next();
        if (block == nullptr) {
            return sinkRefused(writer, errorText);
        }
        // Each block is filled before it is handed on, so that the writer gets few large
        // writes whatever the packed data's blocks.
        size_t filled = 0;
        while (status != Z_STREAM_END && filled < writer.blockBytes()) {
            if (z.avail_in == 0 && stream.left > 0) {
                ssize_t n = 0;
                if (!readPacked(stream, input.data(), size_t(input.size()), &n)) {
                    return Unpacked::ReadFailed;
                }
                z.next_in = reinterpret_cast<Bytef*>(input.data());
                z.avail_in = uInt(n);
            }
            z.next_out = reinterpret_cast<Bytef*>(block + filled);
            z.avail_out = uInt(writer.blockBytes() - filled);
            status = inflate(&z, Z_NO_FLUSH);
            // Anything but progress is damage: corrupt data, or packed data that ends
            // before the stream does (inflate then reports that it cannot go on).
            if (status != Z_OK && status != Z_STREAM_END) {
                return readFailed(
                    QCoreApplication::translate("translation", "its packed data is damaged", "nc"));
            }
            const size_t n = writer.blockBytes() - filled - z.avail_out;
            if (!checkUnpacked(stream, block + filled, n)) {
                return Unpacked::ReadFailed;
            }
            filled += n;
        }
        writer.hand(filled);
    }
    // The stream has to fill the packed data that the directory declares, no more and no
    // less, as when the entry is inflated whole.
    if (stream.left != 0 || z.avail_in != 0) {
        return readFailed(
            QCoreApplication::translate("translation", "its packed data is damaged", "nc"));
    }
    return Unpacked::Done;
}

// Inflates one entry in a single call: the directory gives its sizes, so the packed data is
// read whole and the file is produced whole, with none of the streaming inflater's copying
// into its window. Nothing reaches the sink unless size and checksum match.
bool ArchiveReader::prepareWhole()
{
    if (decompressor == nullptr) {
        decompressor = libdeflate_alloc_decompressor();
    }
    // Without the memory for this, the streaming inflater still does the job.
    return decompressor != nullptr &&
           reserve(&wholeInput, &wholeInputCapacity, size_t(entryPackedSize)) != nullptr &&
           reserve(&wholeOutput, &wholeOutputCapacity, size_t(entrySize)) != nullptr;
}

ArchiveReader::Unpacked ArchiveReader::inflateWhole(quint64 at, EntrySink& out, QString* errorText)
{
    const size_t packed = size_t(entryPackedSize);
    const size_t size = size_t(entrySize);
    char* in = wholeInput.get();
    char* unpacked = wholeOutput.get();
    for (size_t done = 0; done < packed;) {
        const ssize_t n = source->readAt(in + done, packed - done, at + done);
        if (n <= 0) {
            // A read error, or the archive ends early.
            return readFailed(
                QCoreApplication::translate("translation", "the archive ends early", "nc"));
        }
        done += size_t(n);
    }
    size_t consumed = 0;
    size_t produced = 0;
    // Damaged data, data that ends before or after its stream does, and data that would
    // inflate beyond the declared size (the inflater stops at the buffer's end) or to fewer
    // bytes are all refused here.
    const libdeflate_result status = libdeflate_deflate_decompress_ex(
        decompressor, in, packed, unpacked, size, &consumed, &produced);
    if (status == LIBDEFLATE_INSUFFICIENT_SPACE) {
        return readFailed(QCoreApplication::translate(
            "translation", "it unpacks to more than its declared size", "nc"));
    }
    if (status != LIBDEFLATE_SUCCESS || consumed != packed) {
        return readFailed(
            QCoreApplication::translate("translation", "its packed data is damaged", "nc"));
    }
    if (produced != size) {
        return readFailed(QCoreApplication::translate(
            "translation", "it unpacks to less than its declared size", "nc"));
    }
    if (libdeflate_crc32(0, unpacked, size) != entryCrc) {
        return readFailed(
            QCoreApplication::translate("translation", "its CRC-32 checksum does not match", "nc"));
    }
    return out.write(unpacked, size, errorText) ? Unpacked::Done : Unpacked::WriteFailed;
}
