#include "windowfit.h"

#include <QLayout>
#include <QScreen>
#include <QWidget>

namespace WindowFit {

namespace {

int neededHeight(QWidget* window)
{
    // A child hidden a moment ago is still counted until the layout is brought up to date.
    if (window->layout() != nullptr) {
        window->layout()->activate();
    }
    int height = window->heightForWidth(window->width());
    if (height < 0) {
        height = window->sizeHint().height();
    }
    height = qMax(height, window->minimumHeight());
    if (const QScreen* screen = window->screen()) {
        const int frame = window->frameGeometry().height() - window->geometry().height();
        height = qMin(height, screen->availableGeometry().height() - qMax(frame, 0));
    }
    return height;
}

} // namespace

void fitHeight(QWidget* window)
{
    window->resize(window->width(), neededHeight(window));
    // Measured in a window much taller than it needs (a maximised one), the layout can ask
    // for a little more than it does once laid out at its new height.
    const int settled = neededHeight(window);
    if (settled != window->height()) {
        window->resize(window->width(), settled);
    }
    keepOnScreen(window);
}

void keepOnScreen(QWidget* window)
{
    const QScreen* screen = window->screen();
    if (screen == nullptr) {
        return;
    }
    const QRect free = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    QPoint shift(0, 0);
    if (frame.bottom() > free.bottom()) {
        shift.setY(free.bottom() - frame.bottom());
    }
    if (frame.top() + shift.y() < free.top()) {
        shift.setY(free.top() - frame.top());
    }
    if (frame.right() > free.right()) {
        shift.setX(free.right() - frame.right());
    }
    if (frame.left() + shift.x() < free.left()) {
        shift.setX(free.left() - frame.left());
    }
    if (!shift.isNull()) {
        window->move(window->pos() + shift);
    }
}

} // namespace WindowFit
