/*
 * Forwards messages to the inner prompt unless muted; retry questions ignore the muted flag.
 */
#include "mutedprompt.h"

MutedPrompt::MutedPrompt(UserPrompt* inner) : inner(inner) {}

void MutedPrompt::showMessage(Kind kind, const QString& title, const QString& text)
{
    if (!muted && inner != nullptr) {
        inner->showMessage(kind, title, text);
    }
}

bool MutedPrompt::askRetry(const QString& title, const QString& text)
{
    // With no inner prompt, a retry question is answered no.
    return inner != nullptr && inner->askRetry(title, text);
}
