#include "engine/allowedurl.h"

QString allowedUrl(const QString &url, bool allowHttp)
{
    if (url.startsWith(QLatin1String("https://"))
        || (allowHttp && url.startsWith(QLatin1String("http://"))))
        return url;
    return {};
}
