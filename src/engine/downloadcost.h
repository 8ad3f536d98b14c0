#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

// What one offered package takes from the network: the whole package, and what will actually
// be fetched (less when it is assembled from its entries). -1: not known (yet).
struct DownloadCost
{
    qint64 whole = -1;
    qint64 fetch = -1;

    // A size as every text of the updater gives it, in binary units named as such ("MiB").
    static QString sizeText(qint64 bytes);
    // The offer window's line: "about" the whole packages until every figure is known, then
    // what will be fetched, with the whole packages beside it when that is less. complete: the
    // estimate has ended (a figure still unknown then stays unknown).
    static QString offerText(const QVector<DownloadCost>& costs, bool complete);
    // For one package in a line of its own (a headless run's offer); empty when not known.
    static QString packageText(const DownloadCost& cost);
    // After the download: what crossed the network, and what the whole package would have taken.
    static QString savedText(qint64 fetched, qint64 whole);
};
