#pragma once

#include "packageverifier.h"
#include "publisherkeys.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The entry index the publisher writes beside a package (PACKAGE.index): where the data of
// every archive entry lies in the package, how it is packed, and the hash of its unpacked
// content; the hash of the whole package; and, when the publisher made patches, which patch
// in the patch file beside the package (PACKAGE.patch) rebuilds an entry from which earlier
// file. With it an updater can take an entry from a file it already has, rebuild it from an
// installed file and a patch, or fetch only that entry's bytes, and check each result against
// the publisher's hash before it uses it.
//
// The text is strict: one field per line, in a fixed order, single blanks between values,
// numbers in decimal without leading zeros, hashes as 64 lower-case hexadecimal digits, entry
// names with every byte outside "!" to "~" and every "%" written as %XX (upper case):
//
//     velk-entry-index 2
//     project velk
//     name core
//     type app
//     version 2.0.1
//     package SIZE HASH
//     tail HASH                        (of the package after its last entry's data)
//     patches SIZE                     (the size of PACKAGE.patch; 0 when there is none)
//     entry OFFSET PACKED SIZE METHOD HASH NAME      (one per archive entry, by OFFSET)
//     patch ENTRY-NAME BASE-SIZE BASE-HASH OFFSET LENGTH   (zero or more)
//     end
//
// The tail is what follows the data of the entry that ends last: the central directory, which
// gives the entries' file modes to an updater that fetches only parts of the package.
// OFFSET and PACKED give the entry's data in the package (after its local header), METHOD is
// 0 (stored) or 8 (deflated); a patch's OFFSET and LENGTH give it in the patch file, and it
// turns the file of BASE-SIZE bytes with BASE-HASH into the entry. Its signature
// (PACKAGE.index.minisig) is a minisign signature by the package's key with the trusted
// comment "velk-index project=P name=N type=T version=V package=HASH".
struct IndexEntry
{
    QByteArray name; // as the archive stores it
    quint64 dataOffset = 0;
    quint64 packedSize = 0;
    quint64 size = 0;
    int method = 0;  // 0 stored, 8 deflated
    QByteArray hash; // ContentHash of the unpacked content, 32 bytes
};

struct IndexPatch
{
    QByteArray entryName; // the entry it rebuilds
    quint64 baseSize = 0;
    QByteArray baseHash; // 32 bytes
    quint64 offset = 0;  // in the patch file
    quint64 length = 0;
};

// A package's entry index (PACKAGE.index, the format above), parsed and bounded.
class EntryIndex
{
public:
    static constexpr int formatVersion = 2;
    // Bounds on what an index may describe; the archive reader bounds packages the same way.
    static constexpr int maxEntries = 65536;
    static constexpr int maxTextBytes = 32 * 1024 * 1024;
    // The largest file a patch may rebuild, and the largest file it may start from. Applying
    // a patch holds at most the rebuilt file's size in memory (the decoder's window) and maps
    // the earlier file; larger files are fetched whole.
    static constexpr quint64 maxPatchedFileSize = quint64(128) << 20;
    // The window the decoder accepts: the earlier file and the rebuilt one together.
    static constexpr int maxPatchWindowLog = 28;

    QByteArray project;
    QByteArray name;
    QByteArray type;
    QByteArray version;
    quint64 packageSize = 0;
    QByteArray packageHash;
    QByteArray tailHash; // of the package from dataEnd() to its end
    quint64 patchFileSize = 0;
    QVector<IndexEntry> entries; // by dataOffset
    QVector<IndexPatch> patches;

    QByteArray toText() const;
    // Refuses anything but the exact form above; the cause, with its line, in error.
    static bool parse(const QByteArray& text, EntryIndex* out, QString* error);

    // "velk-index project=P name=N type=T version=V package=HASH".
    QByteArray trustedComment() const;

    // Where the data of the entry that ends last ends: the tail starts there.
    quint64 dataEnd() const;
    // The position of the entry with this name in entries, -1 when there is none.
    int find(const QByteArray& entryName) const;
    // The patches that rebuild this entry.
    QVector<IndexPatch> patchesFor(const QByteArray& entryName) const;

    static QByteArray encodeName(const QByteArray& raw);
    static bool decodeName(const QByteArray& encoded, QByteArray* raw);
};

// Accepts an index for one package: it must parse, name exactly this package (project, name,
// type, version), and, when the publisher's keys are known, carry a valid signature by one of
// them whose trusted comment names this package and the package hash the index gives. An
// index the updater cannot trust is never used; every refusal says why, naming the package.
class EntryIndexVerifier
{
public:
    // keys: the publisher's keys, or nullptr when there is no key file (then a signature is
    // not required, and not checked).
    explicit EntryIndexVerifier(const PublisherKeys* keys) : keys(keys) {}

    bool verify(const PackageIdentity& package, const QByteArray& indexText,
                const QByteArray& signatureText, EntryIndex* out, QString* reason) const;

private:
    const PublisherKeys* keys;
};
