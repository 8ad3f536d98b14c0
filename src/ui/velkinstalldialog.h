#pragma once

#include <QObject>

class QProgressBar;
class QWidget;
class VelkUpdaterEngine;

// The install window: runs the whole installation from its constructor, shows the package
// being installed (or the rollback) and the progress while the event loop turns, then hands
// over to the summary.
class VelkInstallDialog : public QObject
{
    Q_OBJECT

public:
    // Builds and shows the window and runs the installation before it returns; it deletes
    // itself when its window is gone.
    explicit VelkInstallDialog(VelkUpdaterEngine* engine);

    // What the window says for the engine's report of the stage: "Installing Smileys…" (the
    // component's description, else its name), or "Undoing the update…" for the rollback.
    static QString stageText(const VelkUpdaterEngine* engine, const QString& reported);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void finished();

private:
    VelkUpdaterEngine* engine;
    QWidget* form;
    QProgressBar* progress;
    bool running = true; // the installation has not finished yet
};
