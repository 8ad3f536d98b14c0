/*
 * Forwards each prompt call to the target, directly on the relay's own thread and otherwise queued
 * to that thread while the caller blocks until it has run.
 */
#include "promptrelay.h"

#include <QMetaObject>
#include <QThread>

PromptRelay::PromptRelay(UserPrompt* target) : QObject(nullptr), target(target) {}

template <typename Call> void PromptRelay::onOwningThread(Call call)
{
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    // A blocking queued call from the owning thread would wait on itself, hence the direct path
    // above. The lambda's references stay valid because the caller waits until it has run.
    QMetaObject::invokeMethod(this, call, Qt::BlockingQueuedConnection);
}

void PromptRelay::showMessage(Kind kind, const QString& title, const QString& text)
{
    onOwningThread([&] { target->showMessage(kind, title, text); });
}

bool PromptRelay::askRetry(const QString& title, const QString& text)
{
    bool retry = false;
    // retry is written on the owning thread and read here only after the blocking call has
    // returned.
    onOwningThread([&] { retry = target->askRetry(title, text); });
    return retry;
}
