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

    // Appends the line of component with outcome, without a run log, unless the history
    // already holds that component, versions and outcome: what a check finds again and again
    // is recorded once. Returns false (with the path and the cause in error) when the history
    // cannot be written.
    bool recordOnce(const QDateTime& when, const Component& component, const QString& outcome,
                    QString* error) const;

    // The history file's lines, oldest first; empty when nothing was recorded yet.
    QStringList lines() const;
    // The same lines as a person reads them: each time in the local time zone, with the
    // zone's name. The file keeps UTC, so that its lines sort and compare across zones.
    QStringList localLines() const;

    QString historyFile() const;
    QString logDirectory() const;

    // Makes path (and its parents) and gives it to the owner alone. False with the path and
    // the cause in error.
    static bool makePrivateDirectory(const QString& path, QString* error);

private:
    // "NAME  OLD -> NEW  OUTCOME", the line of the history after its time, on one line.
    static QString entryText(const Component& component, const QString& outcome);
    bool append(const QByteArray& lines, QString* error) const;


    QString dir;
};
