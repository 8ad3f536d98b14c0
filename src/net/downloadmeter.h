#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// The speed of a download, measured over windows of about a second and blended with the one
// before, so that the figure neither jumps with every piece nor lags far behind; and the
// percentage that the windows show.
class DownloadMeter
{
public:
    // Starts measuring anew, forgetting the speed measured so far.
    void restart();
    // Starts a new window without forgetting the speed: a pause (a resumption) begins.
    void resume();
    void add(qint64 bytes) { windowBytes += bytes; }
    // The current speed in bytes per second; 0 until enough is measured.
    double bytesPerSecond();

    // Percent of total reached by done, truncated; 0 while nothing is announced (the bar then
    // rests at its start). Values above 100 are passed on as they are.
    static int percentOf(qint64 done, qint64 total);

private:
    QElapsedTimer clock;
    qint64 windowBytes = 0;
    double speed = 0.0;
};
