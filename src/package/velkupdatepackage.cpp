#include "velkupdatepackage.h"

#include "packagepaths.h"
#include "update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QUrl>
#include <QXmlStreamReader>

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString fromLatin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Closes the archive on every way out of the unpacking loop.
class ArchiveCloser
{
public:
    explicit ArchiveCloser(unzFile archive) : archive(archive) {}
    ~ArchiveCloser() { unzClose(archive); }
    ArchiveCloser(const ArchiveCloser&) = delete;
    ArchiveCloser& operator=(const ArchiveCloser&) = delete;

private:
    unzFile archive;
};

// The unzip library reads the archive's headers in small pieces, byte by byte, and jumps
// between the central directory at the end and the entries before it. Through the C library's
// stream that costs two system calls for every few kilobytes; here each of the two regions is
// served from a small window of its own. The entries' data does not pass through here: it is
// read in large blocks straight into the inflater's input (readAt).
class ArchiveReader
{
public:
    static constexpr qint64 windowSize = 8 * 1024;

    explicit ArchiveReader(int fd) : fd(fd)
    {
        struct stat st;
        size = ::fstat(fd, &st) == 0 ? quint64(st.st_size) : 0;
        for (Window& w : windows) {
            w.data.resize(windowSize);
        }
    }
    ~ArchiveReader() { ::close(fd); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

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
    static zlib_filefunc64_def functions(ArchiveReader** opened)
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
            auto* reader = new ArchiveReader(fd);
            *static_cast<ArchiveReader**>(slot) = reader;
            return reader;
        };
        f.zread_file = [](voidpf, voidpf stream, void* buf, uLong n) -> uLong {
            return static_cast<ArchiveReader*>(stream)->read(buf, n);
        };
        f.zwrite_file = [](voidpf, voidpf, const void*, uLong) -> uLong { return 0; };
        f.ztell64_file = [](voidpf, voidpf stream) -> ZPOS64_T {
            return static_cast<ArchiveReader*>(stream)->tell();
        };
        f.zseek64_file = [](voidpf, voidpf stream, ZPOS64_T offset, int origin) -> long {
            return static_cast<ArchiveReader*>(stream)->seek(offset, origin);
        };
        f.zclose_file = [](voidpf slot, voidpf stream) -> int {
            auto* reader = static_cast<ArchiveReader*>(stream);
            if (*static_cast<ArchiveReader**>(slot) == reader) {
                *static_cast<ArchiveReader**>(slot) = nullptr;
            }
            delete reader;
            return 0;
        };
        f.zerror_file = [](voidpf, voidpf stream) -> int {
            return static_cast<ArchiveReader*>(stream)->error();
        };
        return f;
    }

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

// The mode bits that QFile::setPermissions would give a file.
mode_t toMode(QFile::Permissions p)
{
    mode_t mode = 0;
    mode |= (p & (QFile::ReadOwner | QFile::ReadUser)) ? S_IRUSR : 0;
    mode |= (p & (QFile::WriteOwner | QFile::WriteUser)) ? S_IWUSR : 0;
    mode |= (p & (QFile::ExeOwner | QFile::ExeUser)) ? S_IXUSR : 0;
    mode |= (p & QFile::ReadGroup) ? S_IRGRP : 0;
    mode |= (p & QFile::WriteGroup) ? S_IWGRP : 0;
    mode |= (p & QFile::ExeGroup) ? S_IXGRP : 0;
    mode |= (p & QFile::ReadOther) ? S_IROTH : 0;
    mode |= (p & QFile::WriteOther) ? S_IWOTH : 0;
    mode |= (p & QFile::ExeOther) ? S_IXOTH : 0;
    return mode;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// One file being unpacked. It is always a new file, never one written over: what lay at its
// name may be a second name of an installed file (a package of the same name earlier in the
// run), and that must not change under the user's feet.
class UnpackedFile
{
public:
    explicit UnpackedFile(const QString& path) : path(QFile::encodeName(path)) {}
    ~UnpackedFile() { discard(); }
    UnpackedFile(const UnpackedFile&) = delete;
    UnpackedFile& operator=(const UnpackedFile&) = delete;

    bool open(mode_t mode, QString* errorText)
    {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        fd = ::open(path.constData(), flags, mode);
        if (fd < 0 && errno == EEXIST && ::unlink(path.constData()) == 0) {
            fd = ::open(path.constData(), flags, mode);
        }
        if (fd < 0) {
            *errorText = systemError();
            return false;
        }
        return true;
    }

    bool write(const char* data, size_t count, QString* errorText)
    {
        while (count > 0) {
            const ssize_t n = ::write(fd, data, count);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                *errorText = n < 0 ? systemError() : QString::fromLocal8Bit(std::strerror(EIO));
                return false;
            }
            data += n;
            count -= size_t(n);
        }
        return true;
    }

    // Closes the file and keeps it; false (and the file gone) when the last writes failed.
    bool finish(QString* errorText)
    {
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) {
            *errorText = systemError();
            ::unlink(path.constData());
            return false;
        }
        return true;
    }

    void discard()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
            ::unlink(path.constData());
        }
    }

private:
    QByteArray path;
    int fd = -1;
};

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("pclmul,sse4.1"))) inline __m128i loadLane(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One 128-bit lane folded forward over the distance that k encodes, then next added in.
__attribute__((target("pclmul,sse4.1"))) inline __m128i foldLane(__m128i lane, __m128i k,
                                                                 __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// CRC-32 of a buffer of at least 64 bytes whose length is a multiple of 16, by folding with
// carry-less multiplication ("Fast CRC Computation for Generic Polynomials Using PCLMULQDQ
// Instruction", Gopal et al., Intel 2009), with the constants of the bit-reflected ZIP
// polynomial. crc is the running value without the final inversion.
__attribute__((target("pclmul,sse4.1"))) quint32 foldCrc(const unsigned char* data, size_t size,
                                                         quint32 crc)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i x1 = _mm_xor_si128(loadLane(data), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = loadLane(data + 16);
    __m128i x3 = loadLane(data + 32);
    __m128i x4 = loadLane(data + 48);
    data += 64;
    size -= 64;
    while (size >= 64) {
        x1 = foldLane(x1, k1k2, loadLane(data));
        x2 = foldLane(x2, k1k2, loadLane(data + 16));
        x3 = foldLane(x3, k1k2, loadLane(data + 32));
        x4 = foldLane(x4, k1k2, loadLane(data + 48));
        data += 64;
        size -= 64;
    }
    x1 = foldLane(x1, k3k4, x2);
    x1 = foldLane(x1, k3k4, x3);
    x1 = foldLane(x1, k3k4, x4);
    while (size >= 16) {
        x1 = foldLane(x1, k3k4, loadLane(data));
        data += 16;
        size -= 16;
    }

    // 128 bits to 64, to 32, then Barrett reduction.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5k0, 0x00), x2);
    x2 = _mm_and_si128(x1, mask32);
    x2 = _mm_clmulepi64_si128(x2, poly, 0x10);
    x2 = _mm_and_si128(x2, mask32);
    x2 = _mm_clmulepi64_si128(x2, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return quint32(_mm_extract_epi32(x1, 1));
}

bool canFoldCrc()
{
    static const bool supported =
        __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}
#endif

enum class EntryResult { Done, ReadFailed, WriteFailed };

// Unpacks the data of one entry, which starts at offset at, into out: inflated, or copied when
// stored. The result has to match the size and checksum that the archive's directory records,
// or it is not the file that was packed and must not be installed. Input and output each pass
// through a large block of their own, so that the inflater's bookkeeping (it keeps the last
// 32 KiB it produced) is paid once per block, not once per small piece.
EntryResult unpackEntry(ArchiveReader& reader, quint64 at, const unz_file_info64& info, int method,
                        UnpackedFile& out, QByteArray& input, QByteArray& output,
                        QString* errorText)
{
    quint64 left = info.compressed_size;
    quint64 produced = 0;
    quint32 crc = 0;
    // Reads the next block of packed data; false at a read error or an early end.
    auto readBlock = [&](ssize_t* n) {
        const size_t want = size_t(std::min<quint64>(left, quint64(input.size())));
        *n = reader.readAt(input.data(), want, at);
        if (*n <= 0) {
            return false;
        }
        at += quint64(*n);
        left -= quint64(*n);
        return true;
    };
    // Checks and writes n bytes of the unpacked file; never more than the directory promised.
    auto take = [&](const char* data, size_t n) {
        produced += n;
        if (produced > info.uncompressed_size) {
            return EntryResult::ReadFailed;
        }
        crc = VelkUpdatePackage::checksum(crc, data, n);
        return out.write(data, n, errorText) ? EntryResult::Done : EntryResult::WriteFailed;
    };

    if (method == 0) {
        while (left > 0) {
            ssize_t n = 0;
            if (!readBlock(&n)) {
                return EntryResult::ReadFailed;
            }
            const EntryResult r = take(input.constData(), size_t(n));
            if (r != EntryResult::Done) {
                return r;
            }
        }
    } else {
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            return EntryResult::ReadFailed;
        }
        struct Ender
        {
            z_stream* z;
            ~Ender() { inflateEnd(z); }
        } ender{&z};
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (z.avail_in == 0 && left > 0) {
                ssize_t n = 0;
                if (!readBlock(&n)) {
                    return EntryResult::ReadFailed;
                }
                z.next_in = reinterpret_cast<Bytef*>(input.data());
                z.avail_in = uInt(n);
            }
            z.next_out = reinterpret_cast<Bytef*>(output.data());
            z.avail_out = uInt(output.size());
            status = inflate(&z, Z_NO_FLUSH);
            // Anything but progress is damage: corrupt data, or packed data that ends before
            // the stream does (inflate then reports that it cannot go on).
            if (status != Z_OK && status != Z_STREAM_END) {
                return EntryResult::ReadFailed;
            }
            const EntryResult r = take(output.constData(), size_t(output.size()) - z.avail_out);
            if (r != EntryResult::Done) {
                return r;
            }
        }
    }
    return produced == info.uncompressed_size && crc == info.crc ? EntryResult::Done
                                                                 : EntryResult::ReadFailed;
}

// Puts a copy of source at dest without ever leaving dest missing or half-written: the copy is
// written beside dest under a temporary name, given its permissions, and renamed over dest.
// On failure dest is untouched and the temporary file is gone.
bool copyIntoPlace(const QString& source, const QString& dest, QFile::Permissions permissions,
                   QByteArray& buffer, QString* errorText)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *errorText = in.errorString();
        return false;
    }
    QTemporaryFile out(QFileInfo(dest).absolutePath() + QStringLiteral("/.velk-XXXXXX"));
    if (!out.open()) {
        *errorText = out.errorString();
        return false;
    }
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n == 0) {
            break;
        }
        if (n < 0) {
            *errorText = in.errorString();
            return false;
        }
        if (out.write(buffer.constData(), n) != n) {
            *errorText = out.errorString();
            return false;
        }
    }
    if (!out.flush() || !out.setPermissions(permissions)) {
        *errorText = out.errorString();
        return false;
    }
    const QString temporary = out.fileName();
    out.close();
    if (std::rename(QFile::encodeName(temporary).constData(),
                    QFile::encodeName(dest).constData()) != 0) {
        *errorText = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    out.setAutoRemove(false);
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name beside dest for a link that is renamed over dest at once. link() never replaces
// what a name already holds (a symbolic link included), so a clash only costs another try.
QByteArray temporaryNameBeside(const QString& dest)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = QFile::encodeName(QFileInfo(dest).absolutePath()) + "/.velk-";
    for (int i = 0; i < 6; ++i) {
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
    }
    return name;
}

// What stands at a path: the entry itself, not followed, and for a symbolic link also what it
// leads to, so that in the usual case one call answers every question about it.
struct PathState
{
    QByteArray native;
    bool present = false; // something has this name, a dangling link included
    int error = 0;        // why not, when nothing has
    struct stat entry = {};
    bool isFile = false; // following links, as QFileInfo::isFile
    bool isDir = false;
};

PathState inspect(const QString& path)
{
    PathState p;
    p.native = QFile::encodeName(path);
    if (::lstat(p.native.constData(), &p.entry) != 0) {
        p.error = errno;
        return p;
    }
    p.present = true;
    struct stat followed = p.entry;
    if (S_ISLNK(p.entry.st_mode) && ::stat(p.native.constData(), &followed) != 0) {
        return p;
    }
    p.isFile = S_ISREG(followed.st_mode);
    p.isDir = S_ISDIR(followed.st_mode);
    return p;
}

enum class Linked { Done, Failed, Unavailable };

// Puts the regular file from at dest (whose state is to) as a second name of the same file, so
// that not a byte is copied. The file gets its mode first (when mode is given). Where nothing
// stands at dest the link itself makes the whole file appear at once; otherwise the link is
// made beside dest under a temporary name and renamed over dest, the same steps as the copy.
// Unavailable when from is not a regular file or no link can be made (another file system, no
// hard links there): the caller copies then. Only files that are never written again may be
// handed over like this; the unpacked files and the backups are not.
Linked linkIntoPlace(const PathState& from, const PathState& to, const QString& dest,
                     const QFile::Permissions* mode, QString* errorText)
{
    if (!from.present || !S_ISREG(from.entry.st_mode)) {
        return Linked::Unavailable;
    }
    if (mode != nullptr && (from.entry.st_mode & 07777) != toMode(*mode) &&
        ::chmod(from.native.constData(), toMode(*mode)) != 0) {
        *errorText = systemError();
        return Linked::Failed;
    }
    if (to.present) {
        // An earlier entry already put this very file there; a rename between two names of
        // one file does nothing and would leave the temporary name behind.
        if (sameFile(from.entry, to.entry)) {
            return Linked::Done;
        }
    } else if (to.error == ENOENT) {
        if (::link(from.native.constData(), to.native.constData()) == 0) {
            return Linked::Done;
        }
        if (errno != EEXIST) {
            return Linked::Unavailable;
        }
    }
    QByteArray temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryNameBeside(dest);
        if (::link(from.native.constData(), temporary.constData()) == 0) {
            break;
        }
        if (errno != EEXIST || attempt == 100) {
            return Linked::Unavailable;
        }
    }
    if (::rename(temporary.constData(), to.native.constData()) != 0) {
        *errorText = systemError();
        ::unlink(temporary.constData());
        return Linked::Failed;
    }
    return Linked::Done;
}

// Puts source (whose state is from) in place at dest (whose state is to) without ever leaving
// dest missing or half-written, by a hard link when source and dest share a file system and
// by a copy otherwise. Without mode the file keeps the mode of source.
bool placeFile(const QString& source, const PathState& from, const QString& dest,
               const PathState& to, const QFile::Permissions* mode, QByteArray& buffer,
               QString* errorText)
{
    switch (linkIntoPlace(from, to, dest, mode, errorText)) {
    case Linked::Done:
        return true;
    case Linked::Failed:
        return false;
    case Linked::Unavailable:
        break;
    }
    return copyIntoPlace(source, dest, mode != nullptr ? *mode : QFileInfo(source).permissions(),
                         buffer, errorText);
}

// Keeps what stands at live in backup. When the entry is about to take the file out of the
// target (rename over it or delete it) and the target's name is its only one, a second name
// for it is as good as a copy: nothing here writes into a file in place, and once the
// target's name is gone the backup is the only way to the original. A file that stays in
// the target, or has names elsewhere, is copied, so that no backup shares anything with a
// live file.
bool backUp(const QString& live, const QString& backup, bool leavesTarget)
{
    if (leavesTarget) {
        const QByteArray from = QFile::encodeName(live);
        struct stat liveStat;
        if (::lstat(from.constData(), &liveStat) == 0 && S_ISREG(liveStat.st_mode) &&
            liveStat.st_nlink == 1 &&
            ::link(from.constData(), QFile::encodeName(backup).constData()) == 0) {
            return true;
        }
    }
    return QFile::copy(live, backup);
}

// An archive entry may only create something below the extraction directory: no absolute
// name, no ".." segment, no zero byte (which would cut the name short on disk), and a file
// entry may not stand for the directory itself.
bool isSafeEntryName(const QString& entry, const QString& extractionDir, bool isDirectory)
{
    if (entry.isEmpty() || entry.startsWith(QLatin1Char('/')) || entry.contains(QChar(0))) {
        return false;
    }
    if (entry.split(QLatin1Char('/')).contains(QLatin1String(".."))) {
        return false;
    }
    const QString path = extractionDir + entry;
    if (!PackagePaths::isInsideDir(path, extractionDir)) {
        return false;
    }
    return isDirectory || cleanAbsolute(path) != cleanAbsolute(extractionDir);
}

// The name becomes a directory of the working directory, so it must be one plain path
// component, and not the directory that holds every package's backups.
bool isUsableName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           name != QLatin1String(".unwind") && !name.contains(QLatin1Char('/')) &&
           !name.contains(QChar(0));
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

QString copyFailed()
{
    return QCoreApplication::translate("translation", "Cannot copy file %1 to %2!", "nc");
}

QString removeFailed()
{
    return QCoreApplication::translate("translation", "Cannot remove file %1!", "nc");
}

QString title()
{
    return QCoreApplication::translate("translation", "Update", "program update");
}

} // namespace

VelkUpdatePackage::VelkUpdatePackage(Update* update, const RunEnvironment& env)
    : update(update), env(env)
{
    setUp();
}

quint32 VelkUpdatePackage::checksum(quint32 crc, const char* data, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
#if defined(__x86_64__) && defined(__GNUC__)
    // Checking every unpacked byte is a good part of an install; folding runs about three
    // times as fast as the table that zlib uses.
    if (size >= 64 && canFoldCrc()) {
        const size_t bulk = size & ~size_t(15);
        crc = ~foldCrc(bytes, bulk, ~crc);
        bytes += bulk;
        size -= bulk;
    }
#endif
    return quint32(crc32_z(crc, bytes, size));
}

QString VelkUpdatePackage::extractionDirFor(const QString& workDir, const QString& name)
{
    return workDir + QLatin1Char('/') + name + QLatin1Char('/');
}

QString VelkUpdatePackage::unwindDirFor(const QString& workDir, const QString& name)
{
    return workDir + QStringLiteral("/.unwind/") + name + QLatin1Char('/');
}

void VelkUpdatePackage::fail(const QString& text) const
{
    env.message(UserPrompt::Kind::Critical, title(), text);
}

void VelkUpdatePackage::setUp()
{
    unwindDir.clear();
    targetDir.clear();
    backupPaths.clear();
    backupFiles.clear();
    permissions = {};
    if (update == nullptr) {
        refused = true;
        return;
    }

    name = fromLatin1(update->getName());
    QString path = QUrl(fromLatin1(update->getLink())).path(QUrl::FullyDecoded);
    path.chop(4);
    archiveStem = path;

    const QString type = fromLatin1(update->getType());
    if (type == QLatin1String("app")) {
        // The program path comes first, so the search starts behind it.
        const qsizetype at = env.arguments.indexOf(QStringLiteral("-root"), 1);
        bool usable = false;
        if (at > 0 && at + 1 < env.arguments.size() && !env.arguments.at(at + 1).isEmpty()) {
            targetDir = env.arguments.at(at + 1);
            // Resolved once, so that later changes of the current directory cannot move it and
            // every entry can be judged against an absolute directory.
            if (QDir::isRelativePath(targetDir)) {
                targetDir = QDir::cleanPath(QDir::current().absoluteFilePath(targetDir));
            }
            usable = QFileInfo::exists(targetDir + QStringLiteral("/velk"));
        } else {
            targetDir = env.applicationDirPath;
        }
        if (!usable) {
            refused = true;
            fail(QCoreApplication::translate("translation", "Cannot run update!", "nc"));
            env.requestQuit();
            return;
        }
    } else if (type == QLatin1String("plugin")) {
        targetDir = env.homePath + QStringLiteral("/.Velk/plugins/");
    }

    if (!targetDir.isEmpty() && QFileInfo::exists(targetDir)) {
        permissions = QFileInfo(targetDir).permissions();
    }
}

bool VelkUpdatePackage::install(const QString& workDir, QString& errorText, QStringList& fileList)
{
    if (refused) {
        return false;
    }
    if (targetDir.isEmpty()) {
        fail(QCoreApplication::translate(
                 "translation", "Cannot install package %1: unknown package type \"%2\"!", "nc")
                 .arg(name, fromLatin1(update->getType())));
        return false;
    }
    if (!isUsableName(name)) {
        fail(QCoreApplication::translate("translation", "Invalid package name \"%1\"!", "nc")
                 .arg(name));
        return false;
    }
    QString archive;
    QString why;
    if (!PackagePaths::archivePath(workDir, fromLatin1(update->getLink()), &archive, &why)) {
        fail(why);
        return false;
    }

    const QString extractionDir = extractionDirFor(workDir, name);
    unwindDir = unwindDirFor(workDir, name);
    madeDirs.clear();
    makeDir(extractionDir);
    makeDir(unwindDir);

    QByteArray buffer(blockSize, Qt::Uninitialized);
    if (!unpack(archive, extractionDir, errorText, fileList, buffer)) {
        return false;
    }
    return applyManifest(extractionDir, buffer);
}

bool VelkUpdatePackage::unpack(const QString& archive, const QString& extractionDir,
                               QString& errorText, QStringList& fileList, QByteArray& buffer)
{
    const QString readError =
        QCoreApplication::translate("translation", "Cannot read file from archive!", "nc");
    ArchiveReader* reader = nullptr;
    zlib_filefunc64_def io = ArchiveReader::functions(&reader);
    unzFile zip = unzOpen2_64(QFile::encodeName(archive).constData(), &io);
    if (zip == nullptr) {
        if (isEmptyArchive(archive)) {
            return true;
        }
        fail(QCoreApplication::translate("translation", "Unable to open update archive", "nc"));
        return false;
    }
    ArchiveCloser closer(zip);

    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        fail(readError);
        return false;
    }
    if (global.number_entry == 0) {
        return true;
    }

    const QString archiveOnDisk = cleanAbsolute(archive);
    QByteArray input(blockSize, Qt::Uninitialized);
    const mode_t unpackMode =
        permissions == QFile::Permissions() ? mode_t(0666) : toMode(permissions);
    const QString manifestEntry = name + QStringLiteral(".xml");
    int status = unzGoToFirstFile(zip);
    while (status == UNZ_OK) {
        // Ask for the name's length first so that a long name is read whole, never cut into
        // another name.
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            fail(readError);
            return false;
        }
        QByteArray rawName(static_cast<qsizetype>(info.size_filename), '\0');
        if (!rawName.isEmpty() &&
            unzGetCurrentFileInfo64(zip, &info, rawName.data(), static_cast<uLong>(rawName.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK) {
            fail(readError);
            return false;
        }
        const QString entry = QString::fromLatin1(rawName);
        const bool isDirectory = entry.endsWith(QLatin1Char('/'));
        const QString path = extractionDir + entry;
        const auto cannotExtract = [&entry] {
            return QCoreApplication::translate("translation", "Cannot extract update file (%1)!",
                                               "nc")
                .arg(entry);
        };
        // The archive itself may lie in the extraction directory; no entry may overwrite it
        // while it is being read.
        if (!isSafeEntryName(entry, extractionDir, isDirectory) ||
            (!isDirectory && cleanAbsolute(path) == archiveOnDisk)) {
            fail(cannotExtract());
            return false;
        }

        if (isDirectory) {
            makeDir(path);
        } else {
            // Encrypted entries would unpack as garbage or not at all; refuse them before
            // anything is created.
            if ((info.flag & 1U) != 0) {
                fail(cannotExtract());
                return false;
            }
            if (entry.contains(QLatin1Char('/'))) {
                makeDir(QFileInfo(path).absolutePath());
            }
            UnpackedFile out(path);
            const auto cannotCreate = [&entry](const QString& why) {
                return QCoreApplication::translate("translation", "Cannot create file %1 (%2)",
                                                   "nc")
                    .arg(entry, why);
            };
            // Created with the mode the installed file will have, so that putting it in place
            // needs no change of mode.
            if (!out.open(unpackMode, &errorText)) {
                fail(cannotCreate(errorText));
                return false;
            }
            // The library finds the entry's data and checks its local header; the data itself
            // is read and inflated here, in large blocks.
            int method = 0;
            int level = 0;
            if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) {
                fail(cannotExtract());
                return false;
            }
            const ZPOS64_T dataAt = unzGetCurrentFileZStreamPos64(zip);
            if (reader == nullptr || (method != 0 && method != Z_DEFLATED)) {
                unzCloseCurrentFile(zip);
                fail(cannotExtract());
                return false;
            }
            const EntryResult unpacked =
                unpackEntry(*reader, dataAt, info, method, out, input, buffer, &errorText);
            unzCloseCurrentFile(zip);
            if (unpacked == EntryResult::ReadFailed) {
                fail(readError);
                return false;
            }
            if (unpacked == EntryResult::WriteFailed) {
                fail(cannotCreate(errorText));
                return false;
            }
            if (!out.finish(&errorText)) {
                fail(cannotCreate(errorText));
                return false;
            }
            if (entry != manifestEntry) {
                fileList.append(QStringLiteral(" - ") + entry);
            }
        }
        status = unzGoToNextFile(zip);
    }
    // Anything but the end of the list means the directory of the archive is damaged and
    // some entries were never reached.
    if (status != UNZ_END_OF_LIST_OF_FILE) {
        fail(readError);
        return false;
    }
    return true;
}

bool VelkUpdatePackage::applyManifest(const QString& extractionDir, QByteArray& buffer)
{
    QFile manifest(QStringLiteral("%1/%2.xml").arg(extractionDir, archiveStem));
    if (!manifest.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QString project = fromLatin1(update->getProject());
    const QString updateName = fromLatin1(update->getName());
    const QString type = fromLatin1(update->getType());
    filePrefix = QStringLiteral("%1_%2_%3").arg(project, name, type);

    QXmlStreamReader xml(&manifest);
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("package")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            for (const QXmlStreamAttribute& attribute : attributes) {
                const QStringView key = attribute.name();
                const QStringView value = attribute.value();
                if (key == QLatin1String("project") && value != project) {
                    fail(QCoreApplication::translate("translation", "Wrong project!", "nc"));
                    return false;
                }
                if (key == QLatin1String("name") && value != updateName) {
                    fail(QCoreApplication::translate("translation", "Wrong name!", "nc"));
                    return false;
                }
                if (key == QLatin1String("type") && value != type) {
                    fail(QCoreApplication::translate("translation", "Wrong type!", "nc"));
                    return false;
                }
            }
        } else if (xml.name() == QLatin1String("file")) {
            QString file;
            QString path;
            QString action;
            const QXmlStreamAttributes attributes = xml.attributes();
            for (const QXmlStreamAttribute& attribute : attributes) {
                const QStringView key = attribute.name();
                if (key == QLatin1String("name")) {
                    file = attribute.value().toString();
                } else if (key == QLatin1String("path")) {
                    path = attribute.value().toString();
                } else if (key == QLatin1String("action")) {
                    action = attribute.value().toString().toLower();
                }
            }
            if (!carryOut(file, path, action, extractionDir, buffer)) {
                return false;
            }
        }
    }
    return true;
}

bool VelkUpdatePackage::makeDir(const QString& path)
{
    // Nothing removes a directory during an install, so each one needs making only once, and
    // with its parents known to exist, one mkdir makes it.
    const QString dir = QDir::cleanPath(path);
    if (dir.isEmpty() || madeDirs.contains(dir)) {
        return !dir.isEmpty();
    }
    const qsizetype slash = dir.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !makeDir(dir.left(slash))) {
        return false;
    }
    const QByteArray native = QFile::encodeName(dir);
    struct stat st;
    if (::mkdir(native.constData(), 0777) != 0 &&
        (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        return false;
    }
    madeDirs.insert(dir);
    return true;
}

bool VelkUpdatePackage::carryOut(const QString& file, const QString& path, const QString& action,
                                 const QString& extractionDir, QByteArray& buffer)
{
    const QString entry = path + QLatin1Char('/') + file;
    const QString absolute = cleanAbsolute(targetDir + QLatin1Char('/') + entry);
    const QString source = extractionDir + QLatin1Char('/') + entry;
    const QString backup = unwindDir + QLatin1Char('/') + entry;
    // An entry that leads out of the target directory is skipped. Its source and its backup
    // must stay in their own directories too, or a path that climbs out and back in could
    // read or write elsewhere.
    if (!PackagePaths::isInsideDir(absolute, targetDir) ||
        !PackagePaths::isInsideDir(source, extractionDir) ||
        !PackagePaths::isInsideDir(backup, unwindDir)) {
        return true;
    }

    const PathState target = inspect(absolute);
    const bool stood = target.isFile;
    const bool remove = action == QLatin1String("remove");
    const bool add = action == QLatin1String("add");
    const bool onlyRemove = add && file.startsWith(filePrefix);
    const PathState from = add && !onlyRemove ? inspect(source) : PathState();
    const bool replace = add && !onlyRemove && !target.isDir && from.isFile;

    // A file this install put where none stood has no original to keep.
    if (stood && !added.contains(absolute)) {
        if (!backedUp.contains(absolute)) {
            makeDir(QFileInfo(backup).absolutePath());
            // Whatever lies there is not this install's backup (a leftover of an earlier run).
            if (QFileInfo(backup).isSymLink() || QFileInfo::exists(backup)) {
                QFile::remove(backup);
            }
            // Without a backup the file could not be brought back, so it is left alone.
            if (!backUp(absolute, backup, remove || onlyRemove || replace)) {
                fail(copyFailed().arg(absolute, backup));
                return false;
            }
            backedUp.insert(absolute);
        }
        if (!backupPaths.contains(path)) {
            backupPaths.append(path);
        }
        backupFiles.append(entry);
    }

    if (remove) {
        if (stood && !QFile::remove(absolute)) {
            fail(removeFailed().arg(absolute));
            return false;
        }
        return true;
    }
    if (!add) {
        return true;
    }

    makeDir(QFileInfo(absolute).absolutePath());
    if (onlyRemove) {
        if (stood && !QFile::remove(absolute)) {
            fail(removeFailed().arg(absolute));
            return false;
        }
        return true;
    }

    QString why;
    if (!replace) {
        fail(copyFailed().arg(source, absolute));
        return false;
    }
    QFile::Permissions mode = permissions;
    if (mode == QFile::Permissions()) {
        // The plug-in directory may only have come into being just now; a file without any
        // permission bit could not even be read by its owner.
        mode = QFileInfo(targetDir).permissions();
        if (mode == QFile::Permissions()) {
            mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                   QFile::ReadGroup | QFile::ReadOther;
        }
    }
    // The unpacked file is never written again (the working directory is this run's own and
    // is only emptied at its end), so it can become the installed file as it is.
    if (!placeFile(source, from, absolute, target, &mode, buffer, &why)) {
        fail(copyFailed().arg(source, absolute));
        return false;
    }
    if (!stood && !backedUp.contains(absolute) && !added.contains(absolute)) {
        addedFiles.append(absolute);
        added.insert(absolute);
    }
    return true;
}

bool VelkUpdatePackage::unwind(const QString& workDir)
{
    if (backupFiles.isEmpty() && backupPaths.isEmpty() && addedFiles.isEmpty()) {
        return true;
    }
    unwindDir = unwindDirFor(workDir, name);
    // Everything is tried: one file that cannot be put back must not keep the others away.
    bool ok = true;
    for (const QString& path : std::as_const(backupPaths)) {
        const QString dir = targetDir + QLatin1Char('/') + path;
        if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
            ok = false;
        }
    }
    QByteArray buffer(blockSize, Qt::Uninitialized);
    QString why;
    for (const QString& entry : std::as_const(backupFiles)) {
        const QString backup = unwindDir + QLatin1Char('/') + entry;
        const QString target = targetDir + QLatin1Char('/') + entry;
        QDir().mkpath(QFileInfo(target).absolutePath());
        // A backup that is a second name of the original brings back the original itself,
        // its mode and owner included.
        if (!placeFile(backup, inspect(backup), target, inspect(target), nullptr, buffer, &why)) {
            ok = false;
        }
    }
    for (const QString& file : std::as_const(addedFiles)) {
        const QFileInfo info(file);
        if ((info.exists() || info.isSymLink()) && !QFile::remove(file)) {
            ok = false;
        }
    }
    return ok;
}
