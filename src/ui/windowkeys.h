#pragma once

#include <QObject>

#include <functional>

class QAbstractButton;
class QWidget;

// Enter and Esc for a window loaded from a form, which is a plain widget and so has neither
// a default button nor a reject action of its own. Enter clicks the button that has the focus,
// or else the window's default button; Esc runs the escape action. Keys that a child widget
// uses itself never get here.
class WindowKeys : public QObject
{
    Q_OBJECT

public:
    // Lives as long as window. The default button is marked as such and takes the focus;
    // without one (nullptr), Enter does nothing in the window.
    static void install(QWidget* window, QAbstractButton* defaultButton,
                        std::function<void()> escape);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WindowKeys(QWidget* window, QAbstractButton* defaultButton, std::function<void()> escape);

    QWidget* window;
    QAbstractButton* defaultButton;
    std::function<void()> escape;
};
