#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QUrl;

// Which entry of a package archive is its manifest. A package holds it at the path of the link
// it is served under, less the leading "/" and with ".xml" for ".zip" (the link
// http://host/pkg/plugins/emoticons.zip names pkg/plugins/emoticons.xml), or, as velk-mkpackage
// writes it, as the package's name with ".xml" at the archive's root. The first of the two that
// the archive holds is the manifest; an archive that holds neither has none. The installer, the
// differential download and the update server's check of its packages all decide it here, from
// the archive's own entry names only: nothing is looked up on disk.
class ManifestLocator
{
public:
    // The entry that a link's path names: the URL's path, percent-decoded, without scheme,
    // host, query or fragment. Empty when the path does not name one plainly: it must begin
    // with "/", end in ".zip" after a name, and hold no empty, "." or ".." segment and no zero
    // byte once decoded.
    static QString linkEntry(const QUrl& link);
    // The same for a path as a link carries it, decoded ("/pkg/core.zip").
    static QString linkEntryForPath(const QString& path);
    // The entry velk-mkpackage writes: the name with ".xml" ("core" gives "core.xml").
    static QString nameEntry(const QString& packageName);

    // The entries looked for, in order, each once; the link's is left out when it names none.
    static QStringList candidates(const QString& linkEntry, const QString& packageName);

    // The first candidate for which holds(key) is true, where key is the candidate as
    // ArchiveReader::entryKey gives it, as entries are looked up; empty when the archive holds
    // none.
    static QString find(const QString& linkEntry, const QString& packageName,
                        const std::function<bool(const QString& key)>& holds);
};
