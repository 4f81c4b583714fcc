#pragma once

#include <QByteArray>
#include <QString>
#include <string>

namespace ql {
namespace platform {
class CredentialVault;
}

// Small secrets of the signed-in user kept in the credential vault. A secret is stored as a count
// part (index 0) and data parts of at most 2400 bytes of its UTF-8 text. Free functions without
// state; they block for as long as the vault takes and run on the GUI thread.

// "QuorLaunch/<name>/<part>".
std::u16string credentialTargetName(const QString &name, int part);

// True and fills `out` with the blob when the part exists and can be read.
bool readSecretPart(platform::CredentialVault &vault, const QString &name, int part,
                    QByteArray &out);
// True when the vault stored the part.
bool writeSecretPart(platform::CredentialVault &vault, const QString &name, int part,
                     const QByteArray &bytes);
// True and sets `out` when the count part and every data part could be read; `out` is left
// unchanged otherwise (never a partial value).
bool readSecret(platform::CredentialVault &vault, const QString &name, QString &out);
// Replaces the secret; true when every part was written. A failure leaves no part behind.
bool writeSecret(platform::CredentialVault &vault, const QString &name, const QString &value);
// Removes the count part and every data part it names.
void deleteSecret(platform::CredentialVault &vault, const QString &name);

} // namespace ql
