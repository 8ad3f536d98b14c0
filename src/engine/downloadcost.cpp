/*
 * Turns download sizes into the updater's translated texts, every size worded through sizeText.
 * offerText folds the per-package costs of an offer into one line and picks its wording by whether
 * the estimate has ended and whether every figure is known. packageText and savedText word a
 * single package before and after its download.
 */
#include "downloadcost.h"

#include <QCoreApplication>
#include <QLocale>

QString DownloadCost::sizeText(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

QString DownloadCost::offerText(const QVector<DownloadCost>& costs, bool complete)
{
    // Unknown figures (-1) add nothing to the sums but clear the matching flag: for {100, 40} and
    // {-1, -1}, whole is 100 and fetch is 40, and both flags are false.
    qint64 whole = 0;
    qint64 fetch = 0;
    bool wholeKnown = true;
    bool fetchKnown = true;
    for (const DownloadCost& cost : costs) {
        wholeKnown = wholeKnown && cost.whole >= 0;
        fetchKnown = fetchKnown && cost.fetch >= 0;
        whole += qMax<qint64>(cost.whole, 0);
        fetch += qMax<qint64>(cost.fetch, 0);
    }
    if (complete && fetchKnown) {
        // With {100, 40} and {50, 50}, fetch 90 is less than whole 150, so both sizes are shown;
        // if they are equal, only one is shown.
        if (wholeKnown && fetch < whole) {
            return QCoreApplication::translate("translation", "Download size: %1 instead of %2",
                                               "nc")
                .arg(sizeText(fetch), sizeText(whole));
        }
        return QCoreApplication::translate("translation", "Download size: %1", "nc")
            .arg(sizeText(fetch));
    }
    // An empty list sums to nothing, so it skips the "about" line.
    if (wholeKnown && !costs.isEmpty()) {
        return QCoreApplication::translate("translation", "Download size: about %1", "nc")
            .arg(sizeText(whole));
    }
    if (complete) {
        return QCoreApplication::translate("translation", "Download size: not known", "nc");
    }
    return QCoreApplication::translate("translation", "Download size: being worked out\u2026",
                                       "nc");
}

QString DownloadCost::packageText(const DownloadCost& cost)
{
    // A negative fetch means not known, which gives an empty string.
    if (cost.fetch < 0) {
        return QString();
    }
    if (cost.whole > cost.fetch) {
        return QCoreApplication::translate("translation", "%1 to download instead of %2", "nc")
            .arg(sizeText(cost.fetch), sizeText(cost.whole));
    }
    return QCoreApplication::translate("translation", "%1 to download", "nc")
        .arg(sizeText(cost.fetch));
}

QString DownloadCost::savedText(qint64 fetched, qint64 whole)
{
    return QCoreApplication::translate("translation", "%1 downloaded instead of %2", "nc")
        .arg(sizeText(fetched), sizeText(whole));
}
