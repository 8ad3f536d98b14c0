/*
 * Keeps the updater's run history in an owner-only directory: an append-only "history" file with
 * one line per component and outcome, and one log file per run under "logs", of which at most
 * keptLogs remain. record writes both, recordOnce appends one line unless the same entry is
 * already there, and lines and localLines read the history back. With an empty dir nothing is
 * written, and lines returns nothing.
 */
#include "runhistory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

QString RunHistory::defaultDirectory()
{
    // For example, with XDG_STATE_HOME unset and HOME=/home/u the result is
    // /home/u/.local/state/velk-updater; with a relative or empty HOME it is empty.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // XDG rules: a relative value is invalid and ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty() || QDir::isRelativePath(home)) {
            return QString();
        }
        base = home + QStringLiteral("/.local/state");
    }
    return QDir::cleanPath(base + QStringLiteral("/velk-updater"));
}

QString RunHistory::historyFile() const
{
    return dir + QStringLiteral("/history");
}

QString RunHistory::logDirectory() const
{
    return dir + QStringLiteral("/logs");
}

bool RunHistory::makePrivateDirectory(const QString& path, QString* error)
{
    // The logs name files and directories of the user: owner-only, like the directory the
    // updater works in.
    if (!QDir().mkpath(path)) {
        *error = QStringLiteral("%1 cannot be created (%2)")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // chmod runs after mkpath, so an existing directory with a wider mode is narrowed too; only
    // the last directory of path is changed.
    if (::chmod(QFile::encodeName(path).constData(), S_IRWXU) != 0) {
        *error = QStringLiteral("%1 cannot be made private (%2)")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool RunHistory::record(const QDateTime& when, const QList<Component>& components,
                        const QString& outcome, const QString& details, QString* error) const
{
    if (dir.isEmpty()) {
        return true;
    }
    if (!makePrivateDirectory(dir, error) || !makePrivateDirectory(logDirectory(), error)) {
        return false;
    }
    // The ISO time is written in UTC, which localLines parses back from the start of each line.
    const QString time = when.toUTC().toString(Qt::ISODate);
    QByteArray lines;
    // With no components nothing is appended, but the run's log is still written.
    for (const Component& component : components) {
        lines += (time + QLatin1String("  ") + entryText(component, outcome)).toUtf8() + '\n';
    }
    if (!append(lines, error)) {
        return false;
    }

    // Log names carry milliseconds; two runs in the same millisecond share a name, and the later
    // log replaces the earlier.
    const QString stamp = when.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QSaveFile log(logDirectory() + QStringLiteral("/run-%1.log").arg(stamp));
    const QByteArray text = (QStringLiteral("%1  %2\n\n").arg(time, outcome) + details).toUtf8();
    // QSaveFile commits by renaming a finished temporary file, so a failed write leaves no partial
    // log.
    if (!log.open(QIODevice::WriteOnly) || log.write(text) != text.size() || !log.commit()) {
        *error = QStringLiteral("%1 cannot be written (%2)").arg(log.fileName(), log.errorString());
        return false;
    }
    // The names sort by time: the oldest go first.
    QDir logs(logDirectory());
    QStringList runs = logs.entryList({QStringLiteral("run-*.log")}, QDir::Files, QDir::Name);
    // The stamp has a fixed width, so name order is time order. A failed remove is not reported.
    while (runs.size() > keptLogs) {
        logs.remove(runs.takeFirst());
    }
    return true;
}

QString RunHistory::entryText(const Component& component, const QString& outcome)
{
    // A component with no old version shows "-" in its place.
    const QString old = component.oldVersion.isEmpty() ? QStringLiteral("-") : component.oldVersion;
    // One line a component whatever the texts hold: a line break from the answer would forge
    // a second record.
    QString line = QStringLiteral("%1  %2 -> %3  %4")
                       .arg(component.name, old, component.newVersion, outcome);
    return line.replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QLatin1Char('\r'), QLatin1Char(' '));
}

bool RunHistory::append(const QByteArray& lines, QString* error) const
{
    QFile history(historyFile());
    if (!history.open(QIODevice::WriteOnly | QIODevice::Append) ||
        history.write(lines) != lines.size() || !history.flush()) {
        *error =
            QStringLiteral("%1 cannot be written (%2)").arg(historyFile(), history.errorString());
        return false;
    }
    // The mode is set after each append, so a history file made with the default mode is narrowed
    // after its first write.
    history.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool RunHistory::recordOnce(const QDateTime& when, const Component& component,
                            const QString& outcome, QString* error) const
{
    if (dir.isEmpty()) {
        return true;
    }
    const QString entry = entryText(component, outcome);
    const QString tail = QLatin1String("  ") + entry;
    // Any line whose end equals the two spaces and the entry counts as already recorded, whatever
    // its time.
    for (const QString& line : lines()) {
        if (line.endsWith(tail)) {
            return true;
        }
    }
    // Only dir is made here: recordOnce writes no log.
    if (!makePrivateDirectory(dir, error)) {
        return false;
    }
    return append((when.toUTC().toString(Qt::ISODate) + tail).toUtf8() + '\n', error);
}

QStringList RunHistory::lines() const
{
    QFile history(historyFile());
    if (dir.isEmpty() || !history.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Empty lines are dropped.
    return QString::fromUtf8(history.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList RunHistory::localLines() const
{
    QStringList shown;
    for (const QString& line : lines()) {
        // The first double space separates the time from the entry; mid(gap) keeps that gap, so a
        // converted line reads local time, two spaces, entry. When there is no gap, or it is at
        // the start, the time is invalid and the line stays as it is.
        const qsizetype gap = line.indexOf(QLatin1String("  "));
        const QDateTime when =
            QDateTime::fromString(gap > 0 ? line.left(gap) : QString(), Qt::ISODate);
        // A line that does not begin with a time is shown as it stands.
        shown << (when.isValid() ? when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd "
                                                                              "HH:mm:ss t")) +
                                       line.mid(gap)
                                 : line);
    }
    return shown;
}
