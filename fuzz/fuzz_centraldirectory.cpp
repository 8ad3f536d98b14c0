// The central directory of a package as the differential download fetches it: the archive's
// tail, which no signature covers. Whatever it holds, the reader ends with records that lie
// inside it, never more than it was told to expect, or with a reason.
#include "centraldirectory.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray tail(reinterpret_cast<const char*>(data), qsizetype(size));
    const int maxRecords = 8;
    QVector<CentralDirectory::Record> records;
    QString error;
    if (!CentralDirectory::parse(tail, maxRecords, &records, &error)) {
        if (error.isEmpty()) {
            std::abort();
        }
        return 0;
    }
    qsizetype names = 0;
    for (const CentralDirectory::Record& record : records) {
        names += record.name.size();
    }
    // Each record takes its 46 bytes and its name from the tail.
    if (records.size() > maxRecords || records.size() * 46 + names > tail.size()) {
        std::abort();
    }
    return 0;
}
