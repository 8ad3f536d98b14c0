#pragma once

#include "userprompt.h"

// The toolkit's standard message boxes, without parent window.
class WindowedPrompt : public UserPrompt
{
public:
    void showMessage(Kind kind, const QString& title, const QString& text) override;
    bool askRetry(const QString& title, const QString& text) override;
};
