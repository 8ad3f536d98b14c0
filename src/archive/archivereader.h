#pragma once

#include "centraldirectory.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <map>
#include <memory>

#include <sys/types.h>

struct libdeflate_decompressor;
struct unz_file_info64_s;

// Where the bytes of an unpacked entry go. The reader knows nothing of files, so that what it
// checks (sizes, checksum) stays apart from how and where the result is written.
class EntrySink
{
public:
    // False, with the cause in errorText, when the bytes could not be taken.
    virtual bool write(const char* data, size_t count, QString* errorText) = 0;

protected:
    ~EntrySink() = default;
};

// Reads a ZIP archive entry by entry. The unzip library walks the archive's directory and
// checks each entry's local header; the entry's data is read and inflated here, whole or in
// large blocks, and its size and CRC-32 are checked against the directory, so that nothing but the
// file that was packed ever reaches a sink. Never copied: the library holds a pointer into it.
class ArchiveReader
{
public:
    // Packed data is read in blocks of this many bytes; the installer moves files through
    // buffers of the same size.
    static constexpr int blockSize = 256 * 1024;

    // Deflated entries that unpack to at most this many bytes are inflated in one call into a
    // buffer of their size (libdeflate), which spares the streaming inflater's copy of every
    // byte into its window and its bookkeeping between blocks. Larger entries are streamed in
    // blocks, so that whatever a package holds, a reader never holds more than about twice this
    // much (packed and unpacked). Most files of a client installation (libraries, images,
    // translations) lie below it; the few that do not are large enough that the blocks' overhead
    // hardly counts. Several readers may work side by side, so this stays a few MiB rather than the
    // size of the largest file.
    static constexpr quint64 wholeEntryLimit = 8 * 1024 * 1024;

    // Larger entries are written by a thread of their own, in blocks of blockSize, this many
    // of them queued, taken from the buffer for whole entries. Larger writes were measured to
    // be slower at times: the page cache takes memory in pieces as large as the write.
    static constexpr int writeBlocks = 8;

    // The running CRC-32 of ZIP entries (the value zlib's crc32 gives) after size more bytes.
    static quint32 checksum(quint32 crc, const char* data, size_t size);

    ArchiveReader() = default;
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Empty: the file is an archive without a single entry (which the library cannot open).
    enum class Opened { Ok, Empty, Failed };
    Opened open(const QString& path);

    // Moves to the first or the next entry. Damaged: the archive's directory could not be read
    // to its end, so some entries were never reached.
    enum class Step { AtEntry, End, Damaged };
    Step first();
    Step next();

    // Where an entry's record stands in the archive's directory, so that another reader of the
    // same archive can go straight to it.
    struct EntryPosition
    {
        quint64 directoryOffset = 0;
        quint64 index = 0;
    };
    EntryPosition position();
    // False when the archive holds no entry record there.
    bool goTo(const EntryPosition& at);

    // The raw name of the entry at the current position (read whole, however long, never cut
    // into another name) and whether the entry is encrypted; false when it cannot be read.
    bool readEntry(QByteArray* name, bool* encrypted);

    // Of the entry last read by readEntry: whether its name is marked as UTF-8 (general
    // purpose flag bit 11), the host it was made on ("version made by") and its external
    // attributes, which on a Unix host carry the file's mode.
    bool entryNameFlaggedUtf8() const { return (entryRecord.flags & (1U << 11)) != 0; }
    quint16 entryVersionMadeBy() const { return entryRecord.madeBy; }
    quint32 entryExternalAttributes() const { return entryRecord.external; }
    quint64 entryUnpackedSize() const { return entrySize; }

    // An entry name as text: UTF-8 when the entry says so or the bytes are valid UTF-8 (many
    // writers leave the flag unset), otherwise one byte a character.
    static QString decodeName(const QByteArray& raw, bool flaggedUtf8);
    // The name an entry is looked up by: its decoded name, cleaned ("./a//b" is "a/b"); a name
    // that climbs out of the archive keeps its text.
    static QString entryKey(const QString& name);

    // Unpacks the current file entry into out, with output as the block the inflater fills.
    // CannotOpen: the entry cannot be opened or is packed by a method not supported here.
    // ReadFailed: the data cannot be read, is damaged, or does not match its size or checksum.
    // WriteFailed: out refused the bytes (errorText says why).
    enum class Unpacked { Done, CannotOpen, ReadFailed, WriteFailed };
    Unpacked unpack(EntrySink& out, QByteArray& output, QString* errorText);

    // Finds the data of the current file entry (the library checks its local header) and
    // claims it, as unpack does, without reading it. A reader that locates every entry of the
    // archive before others unpack them refuses entries that share data, however the entries
    // are spread over those readers. CannotOpen and ReadFailed as for unpack.
    Unpacked locate();

    // Why the last unpack or locate ended in ReadFailed or CannotOpen, in words for the user (a
    // checksum that does not match, a size that lies, data shared with another entry, a
    // damaged archive, a local header that is not there, a method not supported).
    QString failureText() const { return failure; }

    // What a package may hold at most: an archive of a few kilobytes can declare entries that
    // would fill any disk.
    struct Bounds
    {
        quint64 maxEntries = 65536;
        quint64 maxTotalSize = quint64(4) << 30; // the sum of the entries' unpacked sizes
    };
    void setBounds(const Bounds& limits) { bounds = limits; }

    // Walks the whole directory of an open archive before anything is unpacked: the number of
    // entries and the sum of their declared sizes must stay within the bounds, and the sum,
    // less the present bytes of entries that lie in files of their own already, must fit into
    // the free space of the file system that holds dir. False, with a message for the user in
    // problem, when they do not. The position is left before the first entry.
    bool checkSpace(const QString& dir, QString* problem, quint64 present = 0);

private:
    class Source;

    // Reads the current entry's data, which starts at offset at: inflated, or copied when
    // stored.
    Unpacked unpackData(quint64 at, int method, EntrySink& out, QByteArray& output,
                        QString* errorText);
    // Makes the inflater and the buffers for inflating the current entry whole; false when
    // there is no memory for them.
    bool prepareWhole();
    // Inflates the current deflated entry whole (it fits wholeEntryLimit).
    Unpacked inflateWhole(quint64 at, EntrySink& out, QString* errorText);
    // An entry streamed block by block: the stored one copied, the deflated one inflated.
    struct Streamed;
    bool readPacked(Streamed& stream, char* to, size_t want, ssize_t* n);
    bool checkUnpacked(Streamed& stream, const char* data, size_t n);
    Unpacked copyStored(Streamed& stream, QString* errorText);
    Unpacked inflateStreamed(Streamed& stream, QString* errorText);
    Unpacked readFailed(const QString& why);
    // Opens the current entry raw: where its data starts and how it is packed.
    Unpacked openData(quint64* dataAt, int* method);
    // Records the current entry's data, starting at dataAt, as unpacked; false (and the cause
    // in failure) when it shares bytes with an entry recorded before.
    bool claimData(quint64 dataAt);
    // The current entry's record from the archive's directory, with its 64-bit sizes.
    bool currentInfo(unz_file_info64_s* info);
    // The current entry's header in the archive's directory, as the file holds it.
    bool readCentralHeader(const unz_file_info64_s& info, QByteArray* header);
    bool readZip64Sizes(unz_file_info64_s* info);
    // Where the current entry's local header starts, from its 32-bit field or its ZIP64 record.
    bool readZip64Offset(const unz_file_info64_s& info, quint64* offset, bool* inRecord);

    void* zip = nullptr;      // the library's handle (unzFile)
    Source* source = nullptr; // the archive file while the library has it open
    QByteArray input;         // the packed data's block, made at the first file entry
    // For entries inflated whole: the inflater and its packed and unpacked buffers, made at
    // the first such entry and kept for the next.
    libdeflate_decompressor* decompressor = nullptr;
    std::unique_ptr<char[]> wholeInput;
    size_t wholeInputCapacity = 0;
    std::unique_ptr<char[]> wholeOutput;
    size_t wholeOutputCapacity = 0;
    // What the archive's directory records for the current entry.
    quint64 entryPackedSize = 0;
    quint64 entrySize = 0;
    quint32 entryCrc = 0;
    // The directory record of the entry last read; readEntry hands out its name.
    CentralDirectory::Record entryRecord;
    Bounds bounds;
    QString failure;
    // The packed data of every entry unpacked or located so far, start to end: two entries that
    // share data are how a small archive unpacks into gigabytes.
    std::map<quint64, quint64> dataRanges;
};
