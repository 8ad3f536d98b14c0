#pragma once

#include <QString>

// The private working directory of a run carries the process that owns it in its name
// (prefix-<pid>-<start time>-XXXXXX), so that a later run can remove the directories of runs
// that were killed before they could clean up.
namespace WorkDirOwner {

// A QTemporaryDir template below parent for this process.
QString templateFor(const QString& parent, const QString& prefix);

// Removes the directories prefix-<pid>-<start>-* in parent that belong to this user and whose
// process is gone (a pid that now names a process started at another time counts as gone).
// Directories named otherwise are left alone.
void removeAbandoned(const QString& parent, const QString& prefix);

} // namespace WorkDirOwner
