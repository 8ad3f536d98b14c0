/*
 * Builds the request that file downloads share and reads the HTTP status of a reply. isRedirect is
 * built on statusOf, so a reply whose headers have not arrived yet reads 0 and does not count as a
 * redirect.
 */
#include "httprules.h"

namespace HttpRules {

QNetworkRequest fileRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

int statusOf(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(const QNetworkReply* reply)
{
    const int status = statusOf(reply);
    // Every 3xx status counts, so 304 does as well as 301 and 302.
    return status >= 300 && status < 400;
}

} // namespace HttpRules
