#pragma once

#include <QEvent>
#include <QObject>
#include <QSet>
#include <QString>
#include <QWidget>

// Notes the object name of every window that is shown, however briefly; install it on the
// application. Header only, so that the support library needs no widgets.
class ShowRecorder : public QObject
{
public:
    explicit ShowRecorder(QSet<QString>* names) : names(names) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow()) {
            names->insert(watched->objectName());
        }
        return false;
    }

private:
    QSet<QString>* names;
};
