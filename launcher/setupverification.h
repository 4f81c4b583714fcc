#pragma once

#include "launcher/selfupdater.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace ql {

// The platform checks that setup verification rests on, replaceable for tests.
struct SetupChecks
{
    // The file's code signature: on true the signer's name, on false a reason.
    std::function<bool(const QString &path, QString *signer, QString *reason)> authenticode;
    // The file's version resource: the product name and the product version (four parts).
    std::function<bool(const QString &path, QString *productName, QString *version)> versionInfo;
    QString expectedSigner;
    QString expectedProductName;
};

// The checks of this system with the built-in signer and product name.
SetupChecks defaultSetupChecks();

// True when the file carries a valid signature of the expected signer, the expected product
// name and exactly the expected version (compared on all four parts); else the reason. Safe on
// any thread; may fetch revocation data over the network.
bool verifySetup(const QString &path, const QString &expectedVersion, QString *reason);
bool verifySetupWith(const SetupChecks &checks, const QString &path, const QString &expectedVersion,
                     QString *reason);

// The code signature of the file ("signature check failed (0x%1)", "could not read the
// signer", or "not signed" where the system cannot check signatures).
bool verifyAuthenticode(const QString &path, QString *signer, QString *reason);
// The product name (trimmed) and the product version "a.b.c.d" of the file's version resource.
bool readVersionInfo(const QString &path, QString *productName, QString *version);

// Starts the program detached in the launcher's current folder; whether it started.
bool launchSetupDetached(const QString &program, const QStringList &arguments);

// verifySetup and launchSetupDetached.
SelfUpdateHooks defaultSelfUpdateHooks();

} // namespace ql
