/*
 * Collects message texts instead of showing them, dropping empty and repeated ones, while retry
 * questions still go to the target prompt.
 */
#include "heldmessages.h"

void HeldMessages::showMessage(Kind /*kind*/, const QString& /*title*/, const QString& text)
{
    if (!text.isEmpty() && !texts.contains(text)) {
        texts.append(text);
    }
}

bool HeldMessages::askRetry(const QString& title, const QString& text)
{
    // With no target, a question is answered "no retry".
    return target != nullptr && target->askRetry(title, text);
}

QStringList HeldMessages::take()
{
    QStringList taken;
    taken.swap(texts);
    return taken;
}
