/*
 * Holds the service addresses and trust keys in one normalised form and decides which server-given
 * URLs may be used. The built-in values are passed through the same constructor as explicit ones,
 * so both are trimmed and parsed alike.
 */
#include "core/serviceconfig.h"

#include "core/buildconfig.h"

#include <QUrl>

namespace {

QString withoutTrailingSlashes(QString url)
{
    // Repeats, since a base may end in several slashes: "host/api//" becomes "host/api".
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

} // namespace

ServiceConfig::ServiceConfig()
    : ServiceConfig(QStringLiteral(QL_BUILTIN_API_BASE), QStringLiteral(QL_BUILTIN_AUTH_BASE),
                    QStringLiteral(QL_BUILTIN_TRUST_KEYS), QL_BUILTIN_ALLOW_HTTP)
{
}

ServiceConfig::ServiceConfig(const QString &apiBase, const QString &authBase,
                             const QString &trustKeyList, bool allowHttp)
    : apiBase(withoutTrailingSlashes(apiBase))
    , authBase(withoutTrailingSlashes(authBase))
    , trustKeys(ql::parseTrustKeys(trustKeyList))
    , allowHttp(allowHttp)
{
}

bool ServiceConfig::isAllowedUrl(const QString &url) const
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.host(QUrl::FullyDecoded).isEmpty())
        return false;
    // QUrl keeps schemes in lower case, so "HTTPS://" passes too.
    const QString scheme = parsed.scheme();
    if (scheme == QLatin1String("https"))
        return true;
    // Any other scheme, such as ftp, is refused even with allowHttp set.
    return allowHttp && scheme == QLatin1String("http");
}
