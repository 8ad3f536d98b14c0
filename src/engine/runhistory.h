#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// The record of past updates that support can ask for: one line per component of every run
// that installed (or failed to), appended to the file "history", and the details of the last
// few runs (installation report and messages, as the summary shows them) in "logs/". Both
// live in the user's state directory, owner-only. Recording never fails a run: what cannot be
// written is only warned about.
class RunHistory
{
public:
    // dir: where history and logs live; empty: nothing is recorded.
    explicit RunHistory(const QString& dir) : dir(dir) {}

    // $XDG_STATE_HOME/velk-updater, or HOME/.local/state/velk-updater when that variable is
    // unset or not absolute; empty when neither gives an absolute path.
    static QString defaultDirectory();

    // How many run logs are kept; older ones are removed when a new one is written.
    static constexpr int keptLogs = 5;

    struct Component
    {
        QString name;
        QString oldVersion; // empty: not installed before
        QString newVersion;
    };

    // Appends one line per component, "TIME  NAME  OLD -> NEW  OUTCOME", and writes the run's
    // log. Returns false (with the path and the cause in error) when something could not be
    // written.
    bool record(const QDateTime& when, const QList<Component>& components, const QString& outcome,
                const QString& details, QString* error) const;

    // The history file's lines, oldest first; empty when nothing was recorded yet.
    QStringList lines() const;

    QString historyFile() const;
    QString logDirectory() const;

private:
    bool makeDirectory(const QString& path, QString* error) const;

    QString dir;
};
