#pragma once

#include "userprompt.h"

#include <QList>
#include <QString>
#include <functional>

// A prompt for tests: records every message and question, answers questions from a script.
class RecordingPrompt : public UserPrompt
{
public:
    struct Entry
    {
        Kind kind;
        QString title;
        QString text;
        bool question = false;
    };

    void showMessage(Kind kind, const QString& title, const QString& text) override;
    bool askRetry(const QString& title, const QString& text) override;

    // Answers for askRetry, used in order; once used up, questions are answered with Abort.
    QList<bool> retryAnswers;
    // Called on every message or question, after it is recorded (for example to check the
    // disk at the moment a box would be shown).
    std::function<void(const Entry&)> onEntry;

    QList<Entry> entries;

    QStringList texts() const;
    int count(Kind kind) const;
};
