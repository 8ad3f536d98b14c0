#pragma once

#include <QString>

// The one way the engine and the installer talk to the user. The windowed implementation
// shows the toolkit's message boxes; the console one writes a line to standard error and
// answers questions with their safe choice; tests record and answer from a script.
class UserPrompt
{
public:
    enum class Kind { Information, Warning, Critical };

    virtual ~UserPrompt() = default;

    // A message with one OK button; returns once the user has seen it.
    virtual void showMessage(Kind kind, const QString& title, const QString& text) = 0;

    // The Abort/Retry question after a failed package; true means Retry.
    virtual bool askRetry(const QString& title, const QString& text) = 0;
};
