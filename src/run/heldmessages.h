#pragma once

#include "userprompt.h"

#include <QString>
#include <QStringList>

// Keeps what the packages of an installation run would tell the user, instead of showing it
// at once: the run tells a failure once, completely (which package, the file, the cause,
// what became of the changes), in its question and its report. Questions go through to
// the prompt behind it.
class HeldMessages : public UserPrompt
{
public:
    explicit HeldMessages(UserPrompt* target) : target(target) {}

    void showMessage(Kind kind, const QString& title, const QString& text) override;
    bool askRetry(const QString& title, const QString& text) override;

    // The texts held since the last take, oldest first; a repeated text only once.
    QStringList take();

private:
    UserPrompt* target;
    QStringList texts;
};
