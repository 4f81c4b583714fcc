#pragma once

#include "platform/credentialvault.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>
#include <string>

namespace ql {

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

// The sign-in kept in the vault: the refresh token (empty when there is none or it cannot be
// read) and the account id (empty when there is none or it cannot be read).
struct StoredSession
{
    QString refreshToken;
    QString accountId;
    bool accountIdRead = false; // the account id's secret was there and could be read
};
StoredSession readStoredSession(platform::CredentialVault &vault);

// A vault that lets one call in at a time, so that the stored sign-in can be read on a thread of
// its own while the GUI thread writes or deletes. A call waits while another one runs.
class SerializedVault final : public platform::CredentialVault
{
public:
    explicit SerializedVault(std::shared_ptr<platform::CredentialVault> inner);

    std::optional<platform::Credential> read(const std::u16string &target) override;
    bool write(const std::u16string &target, const platform::Credential &credential) override;
    bool remove(const std::u16string &target) override;

private:
    std::shared_ptr<platform::CredentialVault> m_inner;
    std::mutex m_mutex;
};

} // namespace ql
