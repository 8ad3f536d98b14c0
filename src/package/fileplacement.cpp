/*
 * Builds POSIX mode bits from the toolkit's permission flags: the owner bits accept either the
 * Owner or the User flag, and the group and other bits each take their own flag.
 */
#include "fileplacement.h"

mode_t FilePlacement::toMode(QFile::Permissions p)
{
    mode_t mode = 0;
    mode |= (p & (QFile::ReadOwner | QFile::ReadUser)) ? S_IRUSR : 0;
    mode |= (p & (QFile::WriteOwner | QFile::WriteUser)) ? S_IWUSR : 0;
    mode |= (p & (QFile::ExeOwner | QFile::ExeUser)) ? S_IXUSR : 0;
    mode |= (p & QFile::ReadGroup) ? S_IRGRP : 0;
    mode |= (p & QFile::WriteGroup) ? S_IWGRP : 0;
    mode |= (p & QFile::ExeGroup) ? S_IXGRP : 0;
    mode |= (p & QFile::ReadOther) ? S_IROTH : 0;
    mode |= (p & QFile::WriteOther) ? S_IWOTH : 0;
    mode |= (p & QFile::ExeOther) ? S_IXOTH : 0;
    return mode;
}
