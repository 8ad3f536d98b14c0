/*
 * Records every message and retry question in entries, calls onEntry after recording each one, and
 * answers questions from the retryAnswers script.
 */
#include "recordingprompt.h"

#include <QStringList>

void RecordingPrompt::showMessage(Kind kind, const QString& title, const QString& text)
{
    entries.append({kind, title, text, false});
    if (onEntry) {
        onEntry(entries.last());
    }
}

bool RecordingPrompt::askRetry(const QString& title, const QString& text)
{
    entries.append({Kind::Warning, title, text, true});
    if (onEntry) {
        onEntry(entries.last());
    }
    // Answers are used from the front, and an empty list answers false.
    return retryAnswers.isEmpty() ? false : retryAnswers.takeFirst();
}

QStringList RecordingPrompt::texts() const
{
    QStringList result;
    for (const Entry& entry : entries) {
        result << entry.text;
    }
    return result;
}

int RecordingPrompt::count(Kind kind) const
{
    int n = 0;
    for (const Entry& entry : entries) {
        n += entry.kind == kind ? 1 : 0;
    }
    return n;
}
