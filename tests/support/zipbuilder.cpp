/*
 * Records entries in order through the add methods and writes them all to a new archive in write,
 * the only method that calls minizip. Each entry is opened with the minizip call that matches its
 * kind, its bytes are written, and it is closed. A failure stops the loop, but the archive is
 * still closed and the first reason is reported as "path: reason".
 */
#include "zipbuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

namespace {

// The ZIP checksum (CRC-32, reflected, polynomial 0xEDB88320), kept here so that the test
// support needs nothing of zlib beyond what minizip brings.
uLong checksum(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= static_cast<quint8>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is XORed in only after a 1 is shifted out; the standard check string
            // "123456789" yields 0xCBF43926.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

} // namespace

void ZipBuilder::addFile(const QByteArray& name, const QByteArray& content)
{
    entries.append({Kind::File, name, content, {}, -1, false});
}

void ZipBuilder::addFileWithAttributes(const QByteArray& name, const QByteArray& content, long mode,
                                       bool utf8Flag)
{
    entries.append({Kind::File, name, content, {}, mode, utf8Flag});
}

void ZipBuilder::addDir(const QByteArray& name)
{
    // "d" becomes "d/", while "d/" is kept as given.
    entries.append({Kind::Dir, name.endsWith('/') ? name : name + '/', {}, {}, -1, false});
}

void ZipBuilder::addEncryptedFile(const QByteArray& name, const QByteArray& content,
                                  const QByteArray& password)
{
    entries.append({Kind::Encrypted, name, content, password, -1, false});
}

void ZipBuilder::addFileWithBadCrc(const QByteArray& name, const QByteArray& content)
{
    entries.append({Kind::BadCrc, name, content, {}, -1, false});
}

bool ZipBuilder::write(const QString& path, QString* error) const
{
    auto failed = [&](const QString& why) {
        if (error != nullptr) {
            *error = QStringLiteral("%1: %2").arg(path, why);
        }
        return false;
    };
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Removing any old file first means the archive holds exactly these entries.
    QFile::remove(path);
    zipFile zf = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    if (zf == nullptr) {
        return failed(QStringLiteral("cannot create the archive"));
    }
    bool ok = true;
    QString why;
    for (const Entry& e : entries) {
        // A zeroed zip_fileinfo leaves date, time and attributes at zero for every entry, except
        // external_fa when a mode is given.
        zip_fileinfo info{};
        const uLong crc = checksum(e.content);
        int rc = ZIP_OK;
        switch (e.kind) {
        case Kind::File:
            if (e.mode >= 0 || e.utf8Flag) {
                if (e.mode >= 0) {
                    // ZIP keeps a Unix mode in the upper 16 bits of the external attributes, so
                    // mode 0755 is stored shifted left by 16.
                    info.external_fa = uLong(e.mode) << 16;
                }
                // The version-made-by value carries 3, the ZIP format's Unix host, in its high
                // byte, so readers take those upper bits as a mode; flag bit 11 marks the name as
                // UTF-8.
                rc = zipOpenNewFileInZip4_64(zf, e.name.constData(), &info, nullptr, 0, nullptr, 0,
                                             nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0,
                                             -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                             0, e.mode >= 0 ? (3UL << 8) | 30UL : 0UL,
                                             e.utf8Flag ? 1UL << 11 : 0UL, 0);
                break;
            }
            rc = zipOpenNewFileInZip(zf, e.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, Z_DEFAULT_COMPRESSION);
            break;
        case Kind::Dir:
            rc = zipOpenNewFileInZip(zf, e.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, Z_DEFAULT_COMPRESSION);
            break;
        case Kind::Encrypted:
            // Traditional encryption needs the entry's CRC before any bytes are written, because
            // its header check is derived from it.
            rc = zipOpenNewFileInZip3(zf, e.name.constData(), &info, nullptr, 0, nullptr, 0,
                                      nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                      DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, e.password.constData(),
                                      crc);
            break;
        case Kind::BadCrc:
            // Raw and stored: the bytes go in as they are and the CRC is whatever we claim.
            rc = zipOpenNewFileInZip2(zf, e.name.constData(), &info, nullptr, 0, nullptr, 0,
                                      nullptr, 0, 0, 1);
            break;
        }
        if (rc != ZIP_OK) {
            why =
                QStringLiteral("cannot add entry %1 (%2)").arg(QString::fromLatin1(e.name)).arg(rc);
            ok = false;
            break;
        }
        // Empty content, as in every directory entry, skips the write.
        if (!e.content.isEmpty() &&
            zipWriteInFileInZip(zf, e.content.constData(),
                                static_cast<unsigned>(e.content.size())) != ZIP_OK) {
            why = QStringLiteral("cannot write entry %1").arg(QString::fromLatin1(e.name));
            ok = false;
            break;
        }
        rc = e.kind == Kind::BadCrc
                 ? zipCloseFileInZipRaw(zf, static_cast<uLong>(e.content.size()), crc ^ 0xFFFFu)
                 : zipCloseFileInZip(zf);
        if (rc != ZIP_OK) {
            why = QStringLiteral("cannot close entry %1").arg(QString::fromLatin1(e.name));
            ok = false;
            break;
        }
    }
    // zipClose runs even after a failed entry; its own failure is reported only when nothing
    // failed before it.
    if (zipClose(zf, nullptr) != ZIP_OK && ok) {
        why = QStringLiteral("cannot finish the archive");
        ok = false;
    }
    return ok ? true : failed(why);
}
