#pragma once

#include <QString>

// The link rule for images, pages, documentation and release notes that the launcher service or
// the engine web site hands out: a link is used only when its text begins with "https://", or
// with "http://" when allowHttp is set (the local service). Exact and case-sensitive, the
// beginning only. Returns the link, or "" when it is refused. Any thread.
QString allowedUrl(const QString &url, bool allowHttp);
