#pragma once

#include "archivereader.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// One file being unpacked. It is always a new file, never one written over: what lay at its
// name may be a second name of an installed file (a package unpacked into the same directory
// before), and that must not change under the user's feet. Until finish() keeps it, the file
// is removed again when the object goes.
class UnpackedFile final : public EntrySink
{
public:
    explicit UnpackedFile(const QString& path);
    ~UnpackedFile();
    UnpackedFile(const UnpackedFile&) = delete;
    UnpackedFile& operator=(const UnpackedFile&) = delete;

    bool open(mode_t mode, QString* errorText);
    bool write(const char* data, size_t count, QString* errorText) override;
    // Closes the file and keeps it; false (and the file gone) when the last writes failed.
    bool finish(QString* errorText);
    void discard();

private:
    QByteArray path;
    int fd = -1;
};
