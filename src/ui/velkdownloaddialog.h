#pragma once

#include <QObject>
#include <QPointer>

class QLabel;
class QProgressBar;
class QWidget;
class VelkUpdaterEngine;

// The download window: starts the download once it is on screen, shows the package being
// fetched, the overall percentage, the bytes and the speed, lets the user cancel, reports a
// failure, and hands over to the install window when every package has arrived.
class VelkDownloadDialog : public QObject
{
    Q_OBJECT

public:
    // Builds and shows the window; it deletes itself when its window is gone.
    explicit VelkDownloadDialog(VelkUpdaterEngine* engine);

    // "12.3 MiB of 45.6 MiB, 3.1 MiB/s, 11 s left"; without a known total only what arrived
    // and the speed; before any speed is known only the amounts.
    static QString statusText(qint64 received, qint64 total, double bytesPerSecond);
    // While a broken connection is resumed: the amounts, and that speed and time are paused.
    static QString pausedText(qint64 received, qint64 total);

    // The package line: its name, and "package 2 of 3" when there are several.
    static QString packageLine(const QString& name, int number, int count);

private slots:
    void error(const QString& str);
    void finished();
    void showStatus(qint64 received, qint64 total, double bytesPerSecond);
    void showPackage(const QString& name);
    void showResuming();
    void showFetched(qint64 fetched, qint64 whole);

private:
    VelkUpdaterEngine* engine;
    QProgressBar* progress;
    // The window may be closed by its own close button while the engine still reports; the
    // guard keeps a late report from touching a deleted window.
    QPointer<QWidget> form;
    QLabel* status;
    QLabel* packageText;
    int packageIndex = 0; // in the engine's list of updates
    QString package;      // the package line, shown again once a resumption goes on
    bool resumingShown = false;
    qint64 lastReceived = 0; // of the latest status, shown again while paused
    qint64 lastTotal = 0;
};
