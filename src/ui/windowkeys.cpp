/*
 * Gives a form's window Enter and Esc through an event filter whose parent is the window, so the
 * filter is deleted with it. install creates the filter, then marks the default button and gives
 * it the focus. eventFilter handles only key presses sent to the window itself.
 */
#include "windowkeys.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

WindowKeys::WindowKeys(QWidget* window, QAbstractButton* defaultButton,
                       std::function<void()> escape)
    : QObject(window), window(window), defaultButton(defaultButton), escape(std::move(escape))
{
}

void WindowKeys::install(QWidget* window, QAbstractButton* defaultButton,
                         std::function<void()> escape)
{
    auto* keys = new WindowKeys(window, defaultButton, std::move(escape));
    window->installEventFilter(keys);
    if (defaultButton == nullptr) {
        return;
    }
    if (auto* push = qobject_cast<QPushButton*>(defaultButton)) {
        push->setDefault(true);
    }
    defaultButton->setFocus(Qt::OtherFocusReason);
}

bool WindowKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != window || event->type() != QEvent::KeyPress) {
        return QObject::eventFilter(watched, event);
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    // Any modifier except the keypad's lets the key pass on, so Ctrl+Enter or Shift+Esc are left
    // alone while keypad Enter still counts.
    if (key->modifiers() & ~Qt::KeypadModifier) {
        return false;
    }
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // Enter is still consumed without a default button, so the window does nothing with it.
        if (defaultButton == nullptr) {
            return true;
        }
        // A focused button that can be clicked wins over the default one. If the chosen target is
        // hidden or disabled, Enter is swallowed without a click.
        auto* focused = qobject_cast<QAbstractButton*>(window->focusWidget());
        QAbstractButton* target = focused != nullptr && focused->isVisible() && focused->isEnabled()
                                      ? focused
                                      : defaultButton;
        if (target->isVisible() && target->isEnabled()) {
            target->click();
        }
        return true;
    }
    case Qt::Key_Escape:
        if (escape) {
            escape();
        }
        return true;
    default:
        return false;
    }
}
