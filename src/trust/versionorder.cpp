/*
 * Orders dotted version strings. compare accepts only what isDotted approves, so splitting on dots
 * never yields an empty part. Each pair of parts goes to compareNumbers, which needs no integer
 * conversion and so cannot overflow. isDowngrade builds on compare.
 */
#include "versionorder.h"

#include <QList>

namespace VersionOrder {

bool isDotted(const QByteArray& version)
{
    if (version.isEmpty()) {
        return false;
    }
    // Requiring a digit before each dot and at the end refuses ".2", "2..1" and "2.".
    bool digitBefore = false;
    for (const char c : version) {
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

namespace {

// Numbers of any length: without their leading zeros, the longer one is the larger, and of
// two of the same length the first differing digit decides.
int compareNumbers(QByteArray a, QByteArray b)
{
    auto strip = [](QByteArray& n) {
        int zeros = 0;
        // Stopping before the last character keeps one digit, so "000" becomes "0" rather than
        // empty.
        while (zeros + 1 < n.size() && n.at(zeros) == '0') {
            ++zeros;
        }
        n.remove(0, zeros);
    };
    strip(a);
    strip(b);
    // "010" against "9": "10" is longer, so it is the larger.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

bool compare(const QByteArray& a, const QByteArray& b, int* order)
{
    if (!isDotted(a) || !isDotted(b)) {
        return false;
    }
    const QList<QByteArray> left = a.split('.');
    const QList<QByteArray> right = b.split('.');
    const int common = qMin(left.size(), right.size());
    for (int i = 0; i < common; ++i) {
        const int c = compareNumbers(left.at(i), right.at(i));
        if (c != 0) {
            *order = c;
            return true;
        }
    }
    *order = left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
    return true;
}

bool isDowngrade(const QByteArray& offered, const QByteArray& installed)
{
    int order = 0;
    // Versions that cannot be ordered make compare return false, so they never count as a
    // downgrade.
    return compare(offered, installed, &order) && order < 0;
}

} // namespace VersionOrder
