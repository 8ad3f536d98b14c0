#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The records of a ZIP archive's central directory that say how an entry was made: its name,
// the host and version it was made by, its flags and its external attributes (which carry a
// file's mode on Unix). Read from the archive's tail alone, so that an updater that fetched
// only that tail can give rebuilt entries the modes the package gives them.
class CentralDirectory
{
public:
    struct Record
    {
        QByteArray name;
        quint16 madeBy = 0;
        quint16 flags = 0;
        quint32 external = 0;
        quint32 crc = 0; // of the entry's content
    };

    // tail: the archive from the end of its last entry's data to its end (a data descriptor of
    // that entry may come first). False, with the cause, when no directory of at most
    // maxRecords records followed by its end record lies there.
    static bool parse(const QByteArray& tail, int maxRecords, QVector<Record>* records,
                      QString* error);
};
