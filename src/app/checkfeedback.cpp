/*
 * Shows a busy window while the engine reports its check active, and deletes it when the check
 * ends. An event filter on the window turns a close, or Escape, into a cancel of the check.
 */
#include "checkfeedback.h"

#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

CheckFeedback::CheckFeedback(VelkUpdaterEngine* engine) : QObject(nullptr), engine(engine)
{
    connect(engine, &VelkUpdaterEngine::checkActive, this, &CheckFeedback::setActive);
}

CheckFeedback::~CheckFeedback() = default;

void CheckFeedback::setActive(bool active)
{
    // Resetting the pointer deletes the window together with its label and progress bar.
    if (!active) {
        window.reset();
        return;
    }
    // A repeated active signal keeps the window already shown instead of building a second one.
    if (window) {
        return;
    }
    window = std::make_unique<QWidget>();
    window->setObjectName(QStringLiteral("Updater_Check_MainWindow"));
    window->setWindowTitle(QCoreApplication::translate("translation", "Update", "program update"));
    window->setWindowIcon(QIcon(QStringLiteral(":/res/icon.png")));
    // Closing this window must not end the application's event loop.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(
        new QLabel(QCoreApplication::translate("translation", "Checking for updates\u2026", "nc")));
    auto* busy = new QProgressBar;
    // A range of 0 to 0 makes the bar an indeterminate busy indicator.
    busy->setRange(0, 0);
    layout->addWidget(busy);
    window->setFixedWidth(450);
    window->installEventFilter(this);
    window->show();
}

bool CheckFeedback::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != window.get()) {
        return QObject::eventFilter(watched, event);
    }
    if (event->type() == QEvent::Close) {
        engine->cancelCheck();
        // Returning false lets the close go ahead once the cancel has been requested.
        return false;
    }
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Closing passes back through the Close branch above, so Escape cancels the check too; the
        // key itself is consumed.
        window->close();
        return true;
    }
    return false;
}
