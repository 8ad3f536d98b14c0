#pragma once

#include <QFile>

#include <sys/stat.h>

// How the toolkit's permission flags map to the mode bits of the files the installer writes.
// Putting files in place and backing them up is FileOperation's business.
class FilePlacement
{
public:
    // The mode bits that QFile::setPermissions would give a file.
    static mode_t toMode(QFile::Permissions p);
};
