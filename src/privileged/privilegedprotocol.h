#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The lines the privileged installation writes on its standard output for the user's updater,
// which reads them to drive its install window and summary. One record per line: a keyword,
// then its fields, each percent-encoded UTF-8 so that no text can break a line or add a field.
//
//   velk-privileged 1           first line: the privileged part started and speaks version 1
//   refused TEXT                it refused to install anything; nothing was changed
//   file NAME                   installing the package NAME (or the rollback's label)
//   progress PERCENT            progress of its own packages, 0 to 100
//   failed PACKAGE CAUSE        a package failed, before the rollback
//   message TEXT                something it told the user along the way
//   component PROJECT NAME TYPE FROM TO
//                               an undo took the component back from TO to FROM (FROM empty:
//                               the version before is not known)
//   outcome WORD                installed (undone after an undo), rolled-back, rollback-failed
//                               or stopped
//   report TEXT                 the installation report
//   failure TEXT                after a failure: what failed and what became of the changes
//   end                         last line
namespace PrivilegedProtocol {

const int version = 1;

QByteArray line(const QByteArray& keyword, const QStringList& fields = {});

// Splits a line (without its line feed) into its keyword and decoded fields; false for a line
// that is empty.
bool parse(const QByteArray& line, QByteArray* keyword, QStringList* fields);

} // namespace PrivilegedProtocol
