#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

// The rules every download of a run follows, packages and their signatures alike.
namespace HttpRules {

// A GET or HEAD of a file as the package host serves it: moves followed but never from https to
// plain http, HTTP/1.1, nothing from or into a cache, and no transparent decompression, so
// that the announced length is the length on disk and a range means bytes of the file.
QNetworkRequest fileRequest(const QUrl& url);

// The HTTP status of an answer; 0 before the headers arrived.
int statusOf(const QNetworkReply* reply);

// A move is followed by the manager; until the reply finishes, its answer is not final.
bool isRedirect(const QNetworkReply* reply);

} // namespace HttpRules
