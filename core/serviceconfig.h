#pragma once

#include "core/trustkeys.h"

#include <QString>

// Where the launcher service and the sign-in service are, which keys may sign manifests, and the
// rule for server-given URLs. A plain value, built once and copied freely.
struct ServiceConfig
{
    QString apiBase; // launcher service API, without a trailing "/"
    QString authBase; // sign-in service (its "/connect/..." endpoints), without a trailing "/"
    ql::TrustKeyRing trustKeys;
    bool allowHttp = false;

    // The values built into the program (core/buildconfig.h).
    ServiceConfig();
    // The given values, read exactly as the built-in ones are (trailing "/" removed, the trust key
    // list parsed); for tests and the local service.
    ServiceConfig(const QString &apiBase, const QString &authBase, const QString &trustKeyList,
                  bool allowHttp);

    // Whether a server-given download or update location may be used: a valid URL with a host,
    // https (or http when allowHttp is set).
    bool isAllowedUrl(const QString &url) const;
};
