/*
 * Shows the prompts as the toolkit's static message boxes without a parent window. Each box is
 * modal, so each call returns only once the user has answered.
 */
#include "windowedprompt.h"

#include <QMessageBox>

void WindowedPrompt::showMessage(Kind kind, const QString& title, const QString& text)
{
    switch (kind) {
    case Kind::Information:
        QMessageBox::information(nullptr, title, text, QMessageBox::Ok);
        break;
    case Kind::Warning:
        QMessageBox::warning(nullptr, title, text, QMessageBox::Ok);
        break;
    case Kind::Critical:
        QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
        break;
    }
}

bool WindowedPrompt::askRetry(const QString& title, const QString& text)
{
    // Retry is the default button, so Enter retries. Abort, or closing the box, gives any answer
    // but Retry and so returns false.
    const QMessageBox::StandardButton answer = QMessageBox::warning(
        nullptr, title, text, QMessageBox::Abort | QMessageBox::Retry, QMessageBox::Retry);
    return answer == QMessageBox::Retry;
}
