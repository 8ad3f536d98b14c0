#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// A package manifest, read and checked whole before anything is installed from it. Bytes in,
// entries or the cause of the failure out; no file is touched.
class ManifestReader
{
public:
    enum class Action { Add, Remove };

    struct Entry
    {
        QString name; // file name F
        QString path; // directory P, relative to the archive's root and to the target
        Action action = Action::Add;
    };

    // The identity that a "package" element declares; an attribute it lacks is not checked.
    struct Identity
    {
        QString project;
        QString name;
        QString type;
        QStringList order; // "project", "name" and "type" as they stand, for the checks
    };

    struct Manifest
    {
        QVector<Identity> packages; // every "package" element, in document order
        QVector<Entry> files;       // every "file" element, in document order
    };

    // Bounds on what a package may declare. A client installation has a few thousand files and
    // a manifest of a few hundred KiB; anything far beyond is a hostile or broken package, and
    // reading it would only cost memory and time.
    static constexpr qint64 maxBytes = 16 * 1024 * 1024;
    static constexpr int maxFiles = 100000;
    static constexpr int maxDepth = 64;

    // False, with the cause in errorText, for a document that is cut short or ill-formed, or a
    // "file" element with no name or with an action other than "add" and "remove" (in any
    // letter case) or whose name or path holds a control or bidirectional character, or one
    // beyond the bounds above.
    static bool parse(const QByteArray& document, Manifest* manifest, QString* errorText);
};
