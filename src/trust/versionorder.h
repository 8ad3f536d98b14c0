#pragma once

#include <QByteArray>

// The order of component versions written as dotted numbers ("2", "2.10", "2.10.1").
namespace VersionOrder {

// True when version is one or more decimal numbers joined by single dots.
bool isDotted(const QByteArray& version);

// Compares two dotted versions number by number, numerically and without a size limit ("2.10"
// is newer than "2.9"); where one is a prefix of the other, the longer one is newer ("2.0.1"
// and "2.0" are newer than "2"). Returns false, and leaves order alone, when either version is
// not dotted: such versions have no order. Otherwise order is -1, 0 or 1 as a is older than,
// equal to or newer than b.
bool compare(const QByteArray& a, const QByteArray& b, int* order);

// True only when both versions are dotted and offered is older than installed.
bool isDowngrade(const QByteArray& offered, const QByteArray& installed);

} // namespace VersionOrder
