#pragma once

#include <QString>

// Deletes everything below path, at every depth, and leaves path itself. A symbolic link is
// deleted as a link and never followed.
void removeDir(const QString& path);
