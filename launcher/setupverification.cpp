/*
 * Decides whether a setup file is accepted, from two platform reads: its code signature, then its
 * version resource. verifySetupWith makes the decision and takes both reads and the expected names
 * as data, while verifySetup supplies those of this system. defaultSelfUpdateHooks passes that
 * check and the detached start to SelfUpdater. Nothing is kept between calls, and a refused setup
 * gives false plus a text in `reason` when the caller passed one.
 */
#include "launcher/setupverification.h"

#include "launcher/launcherbuildconfig.h"
#include "platform/codesign.h"

#include <QDir>
#include <QProcess>

namespace ql {

namespace {

QString fromUtf16(const std::u16string &text)
{
    // The size is passed along, so a null character inside the text does not cut it short.
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

} // namespace

bool verifyAuthenticode(const QString &path, QString *signer, QString *reason)
{
    const platform::SignatureCheck check
        = platform::checkCodeSignature(QDir::toNativeSeparators(path).toStdString());
    // Only Trusted returns true. Unsupported leaves the switch and shares the refusal at the end,
    // as would a value that no case names.
    switch (check.outcome) {
    case platform::SignatureCheck::Outcome::Trusted:
        if (signer)
            *signer = fromUtf16(check.signer);
        return true;
    case platform::SignatureCheck::Outcome::Rejected:
        // Padded to eight hex digits: code 5 reads 0x00000005.
        if (reason)
            *reason = QStringLiteral("signature check failed (0x%1)")
                          .arg(check.code, 8, 16, QLatin1Char('0'));
        return false;
    case platform::SignatureCheck::Outcome::NoSigner:
        if (reason)
            *reason = QStringLiteral("could not read the signer");
        return false;
    case platform::SignatureCheck::Outcome::Unsupported:
        break;
    }
    if (reason)
        *reason = QStringLiteral("not signed");
    return false;
}

bool readVersionInfo(const QString &path, QString *productName, QString *version)
{
    const std::optional<platform::VersionResource> resource
        = platform::readVersionResource(QDir::toNativeSeparators(path).toStdString());
    if (!resource)
        return false;
    if (productName)
        *productName = fromUtf16(resource->productName).trimmed();
    if (version) {
        const auto &v = resource->productVersion;
        *version = QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
    }
    return true;
}

SetupChecks defaultSetupChecks()
{
    // Filled by position. Both names are QStrings, so swapping them would still compile and then
    // refuse every setup whose signer and product differ.
    return SetupChecks { &verifyAuthenticode, &readVersionInfo,
                         QString::fromUtf8(QL_BUILTIN_SETUP_SIGNER),
                         QString::fromUtf8(QL_BUILTIN_SETUP_PRODUCT_NAME) };
}

bool verifySetupWith(const SetupChecks &checks, const QString &path, const QString &expectedVersion,
                     QString *reason)
{
    QString signer;
    QString why;
    // The signature comes first: the product name and version are only claims within the file
    // until its signer is known.
    if (!checks.authenticode(path, &signer, &why)) {
        if (reason)
            *reason = why;
        return false;
    }
    // A valid signature is not enough; the name must match exactly, letter case included.
    if (signer != checks.expectedSigner) {
        if (reason)
            *reason = QStringLiteral("signed by %1, not %2").arg(signer, checks.expectedSigner);
        return false;
    }
    QString product;
    QString version;
    if (!checks.versionInfo(path, &product, &version)) {
        if (reason)
            *reason = QStringLiteral("no version information");
        return false;
    }
    // Trimmed here too, since a replaced versionInfo may return the name as stored.
    product = product.trimmed();
    if (product != checks.expectedProductName) {
        if (reason)
            *reason = QStringLiteral("this is %1, not %2").arg(product, checks.expectedProductName);
        return false;
    }
    // All four parts count: an offer may carry four, and 0.5.0.7 is not the setup of 0.5.0.
    if (!parseLauncherVersion(version) || compareLauncherVersions(version, expectedVersion) != 0) {
        if (reason)
            *reason
                = QStringLiteral("the file is version %1, not %2").arg(version, expectedVersion);
        return false;
    }
    return true;
}

bool verifySetup(const QString &path, const QString &expectedVersion, QString *reason)
{
    return verifySetupWith(defaultSetupChecks(), path, expectedVersion, reason);
}

bool launchSetupDetached(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments, QString());
}

SelfUpdateHooks defaultSelfUpdateHooks()
{
    return SelfUpdateHooks { &verifySetup, &launchSetupDetached };
}

} // namespace ql
