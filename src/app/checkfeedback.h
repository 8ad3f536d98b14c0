#pragma once

#include <QObject>

#include <memory>

class QWidget;
class VelkUpdaterEngine;

// A small window that says "Checking for updates…" while the engine's check runs, so that a
// slow server does not look like a program that never started. It closes before the check's
// own message. Closing it, or Escape, cancels the check: the run then ends without a word.
class CheckFeedback : public QObject
{
    Q_OBJECT

public:
    explicit CheckFeedback(VelkUpdaterEngine* engine);
    ~CheckFeedback() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setActive(bool active);

    VelkUpdaterEngine* engine;
    std::unique_ptr<QWidget> window;
};
