#pragma once

#include "archivereader.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// One file being unpacked. It is always a new file, never one written over: what lay at its
// name may be a second name of an installed file (a package unpacked into the same directory
// before), and that must not change under the user's feet. Until finish() keeps it, the file
// is removed again when the object goes.
//
// Where the new files are to be made durable before the installation counts as done, each file's
// write-back can be started while it is being written (every few MiB) and when it is closed,
// without waiting for it, so that the disk works while the next bytes are inflated and the
// sync finds little left. Nothing depends on it having finished.
class UnpackedFile final : public EntrySink
{
public:
    explicit UnpackedFile(const QString& path, bool startWriteBack = false);
    ~UnpackedFile();
    UnpackedFile(const UnpackedFile&) = delete;
    UnpackedFile& operator=(const UnpackedFile&) = delete;

    bool open(mode_t mode, QString* errorText);
    bool write(const char* data, size_t count, QString* errorText) override;
    // Closes the file and keeps it; false (and the file gone) when the last writes failed.
    bool finish(QString* errorText);
    void discard();

    // How much is written before its write-back is started.
    static constexpr quint64 writeBackStep = 8 * 1024 * 1024;

private:
    // Starts writing back what was written since the last start; to the file's end when final.
    void startWriteBack(bool final);

    QByteArray path;
    int fd = -1;
    bool writeBack;
    quint64 written = 0;
    quint64 writtenBack = 0;
};
