#pragma once

#include "userprompt.h"

#include <QString>

#include <functional>

// The prompt of a headless run: every message becomes one line, and a question gets its safe
// answer (Abort, so a failed installation is rolled back rather than retried in a loop).
class ConsolePrompt : public UserPrompt
{
public:
    using LineSink = std::function<void(const QString& line)>;

    // Lines go to sink; by default to standard error.
    explicit ConsolePrompt(LineSink sink = standardError());

    void showMessage(Kind kind, const QString& title, const QString& text) override;
    bool askRetry(const QString& title, const QString& text) override;

    // Writes each line, UTF-8 and newline-terminated, to standard error at once.
    static LineSink standardError();

    // A message text as one line: line breaks become " / " and the ends are trimmed.
    static QString oneLine(const QString& text);

private:
    LineSink sink;
};
