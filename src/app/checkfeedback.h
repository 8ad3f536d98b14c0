#pragma once

#include <QObject>

#include <memory>

class QWidget;
class VelkUpdaterEngine;

// A small window that says "Checking for updates…" while the engine's check runs, so that a
// slow server does not look like a program that never started. It closes before the check's
// own message, and closing it never ends the program.
class CheckFeedback : public QObject
{
    Q_OBJECT

public:
    explicit CheckFeedback(VelkUpdaterEngine* engine);
    ~CheckFeedback() override;

private:
    void setActive(bool active);

    std::unique_ptr<QWidget> window;
};
