#include "removedir.h"

#include "treeremover.h"

void removeDir(const QString& path)
{
    // Removing a directory, or the last name of a file, can wait for the disk (see TreeRemover);
    // the working directory holds the archives, the unpacked files of every package and, after
    // a killed run, whatever it left. Removals side by side hide most of those waits.
    const int workers = 16;
    TreeRemover::clearBelow(path, workers);
}
