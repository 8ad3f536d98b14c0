#pragma once

#include "userprompt.h"

#include <QObject>

// Hands every question and message to a prompt on the thread that created the relay. The
// installation runs on a worker thread, while a windowed prompt's message boxes may only be
// shown on the GUI thread: a call from another thread waits there until the owning thread has
// shown the box and got its answer. A call on the owning thread goes straight through.
// The owning thread must keep turning its event loop while another thread may ask.
class PromptRelay : public QObject, public UserPrompt
{
    Q_OBJECT

public:
    // target lives on, and is used on, the calling thread; it must outlive the relay.
    explicit PromptRelay(UserPrompt* target);

    void showMessage(Kind kind, const QString& title, const QString& text) override;
    bool askRetry(const QString& title, const QString& text) override;

private:
    template <typename Call> void onOwningThread(Call call);

    UserPrompt* target;
};
