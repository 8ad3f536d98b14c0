/*
 * Measures speed from the bytes reported through add, timed by a clock. Each window closes after a
 * second, and its rate is averaged with the speed measured before.
 */
#include "downloadmeter.h"

#include <limits>

void DownloadMeter::restart()
{
    speed = 0.0;
    resume();
}

void DownloadMeter::resume()
{
    windowBytes = 0;
    clock.start();
}

double DownloadMeter::bytesPerSecond()
{
    const qint64 elapsed = clock.isValid() ? clock.elapsed() : 0;
    // A first figure comes after a quarter second without closing the window. When a window
    // closes, 500000 bytes in 1000 ms against an earlier 300000 gives 400000.
    if (elapsed >= 1000 || (speed <= 0.0 && elapsed >= 250)) {
        const double now = static_cast<double>(windowBytes) * 1000.0 / elapsed;
        speed = speed > 0.0 ? (speed + now) / 2.0 : now;
        if (elapsed >= 1000) {
            windowBytes = 0;
            clock.restart();
        }
    }
    return speed;
}

int DownloadMeter::percentOf(qint64 done, qint64 total)
{
    if (total <= 0 || done <= 0) {
        return 0;
    }
    qint64 percent;
    // Below this bound, done times 100 fits in a qint64; 50 of 200 gives 25.
    if (done <= std::numeric_limits<qint64>::max() / 100) {
        percent = done * 100 / total;
    } else {
        percent = static_cast<qint64>(static_cast<long double>(done) * 100 / total);
    }
    return percent > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                     : static_cast<int>(percent);
}
