#pragma once

#include <QString>

// Empties a directory tree with several threads at once, one directory per thread at a time.
// Removing an entry can wait for the disk: a file system mounted with online discard trims
// the blocks of every directory and file it frees before the call returns. Those waits overlap
// when the removals run side by side; the work for the processor is the same as one thread's.
class TreeRemover
{
public:
    // Removes everything below dir at every depth (files, links, directories) and keeps dir
    // itself. A link is removed as a link and never followed. Nothing is done when dir is
    // empty, a link or not a directory. Returns false, with the first path that could not be
    // removed and the cause in errorText, when anything is left.
    static bool clearBelow(const QString& dir, int workers, QString* errorText = nullptr);
};
