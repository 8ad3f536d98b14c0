#pragma once

#include "userprompt.h"

// Passes messages on to another prompt unless muted. A quiet run mutes the update check: a
// run started in the background that cannot reach the server says nothing, and its exit
// status tells. Questions are never muted; they are not asked during the check.
class MutedPrompt : public UserPrompt
{
public:
    explicit MutedPrompt(UserPrompt* inner);

    void setMuted(bool on) { muted = on; }

    void showMessage(Kind kind, const QString& title, const QString& text) override;
    bool askRetry(const QString& title, const QString& text) override;

private:
    UserPrompt* inner;
    bool muted = false;
};
