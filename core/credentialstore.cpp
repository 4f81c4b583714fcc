#include "core/credentialstore.h"

#include "platform/credentialvault.h"

#include <QtGlobal>
#include <algorithm>
#include <optional>

namespace ql {

namespace {

// Data parts stay below the vault's blob limit with room to spare.
constexpr qsizetype dataPartSize = 2400;
constexpr char16_t storedUserName[] = u"QuorLaunch";

// The number of data parts that the count part names; nothing when the count part cannot be
// read, 0 when it holds no usable count.
std::optional<int> readCount(platform::CredentialVault &vault, const QString &name)
{
    QByteArray text;
    if (!readSecretPart(vault, name, 0, text))
        return std::nullopt;
    bool ok = false;
    const int count = text.toInt(&ok, 10);
    // A negative count names no parts at all; reading it as 0 keeps the count part itself
    // removable.
    return ok && count > 0 ? count : 0;
}

} // namespace

std::u16string credentialTargetName(const QString &name, int part)
{
    // One arg() call, so that a '%' in the name cannot be taken for a marker.
    return QStringLiteral("QuorLaunch/%1/%2").arg(name, QString::number(part)).toStdU16String();
}

bool readSecretPart(platform::CredentialVault &vault, const QString &name, int part,
                    QByteArray &out)
{
    const std::optional<platform::Credential> credential
        = vault.read(credentialTargetName(name, part));
    if (!credential)
        return false;
    out = QByteArray(reinterpret_cast<const char *>(credential->blob.data()),
                     qsizetype(credential->blob.size()));
    return true;
}

bool writeSecretPart(platform::CredentialVault &vault, const QString &name, int part,
                     const QByteArray &bytes)
{
    platform::Credential credential;
    const auto *begin = reinterpret_cast<const std::byte *>(bytes.constData());
    credential.blob.assign(begin, begin + bytes.size());
    credential.userName = storedUserName;
    return vault.write(credentialTargetName(name, part), credential);
}

bool readSecret(platform::CredentialVault &vault, const QString &name, QString &out)
{
    const std::optional<int> count = readCount(vault, name);
    if (!count)
        return false;
    QByteArray joined;
    for (int part = 1; part <= *count; ++part) {
        QByteArray bytes;
        if (!readSecretPart(vault, name, part, bytes))
            return false;
        joined += bytes;
    }
    // Joined before decoding: a slice may end inside a character. A stored empty value reads
    // as an empty, not a null, text: it is there.
    out = QString::fromUtf8(joined);
    if (out.isNull())
        out = QStringLiteral("");
    return true;
}

bool writeSecret(platform::CredentialVault &vault, const QString &name, const QString &value)
{
    deleteSecret(vault, name);
    const QByteArray bytes = value.toUtf8();
    const int count = int(std::max<qsizetype>(1, (bytes.size() + dataPartSize - 1) / dataPartSize));
    if (!writeSecretPart(vault, name, 0, QByteArray::number(count)))
        return false;
    for (int part = 1; part <= count; ++part) {
        if (!writeSecretPart(vault, name, part,
                             bytes.mid((part - 1) * dataPartSize, dataPartSize))) {
            // Remove what was written by the count we know, rather than by reading the count
            // part back, which may be what just became unreadable.
            for (int written = 0; written < part; ++written)
                vault.remove(credentialTargetName(name, written));
            return false;
        }
    }
    return true;
}

void deleteSecret(platform::CredentialVault &vault, const QString &name)
{
    const int count = readCount(vault, name).value_or(0);
    vault.remove(credentialTargetName(name, 0));
    for (int part = 1; part <= count; ++part) {
        // Data parts are written without gaps, so the first one that is not there ends the
        // secret; a damaged count of two thousand million must not mean as many vault calls.
        // A part that is there but could not be deleted does not end it.
        const std::u16string target = credentialTargetName(name, part);
        if (!vault.remove(target) && !vault.read(target))
            break;
    }
}

StoredSession readStoredSession(platform::CredentialVault &vault)
{
    StoredSession session;
    QString refreshToken;
    if (!readSecret(vault, QStringLiteral("refresh-token"), refreshToken) || refreshToken.isEmpty())
        return session;
    session.refreshToken = refreshToken;
    session.accountIdRead = readSecret(vault, QStringLiteral("account-id"), session.accountId);
    return session;
}

SerializedVault::SerializedVault(std::shared_ptr<platform::CredentialVault> inner)
    : m_inner(std::move(inner))
{
}

std::optional<platform::Credential> SerializedVault::read(const std::u16string &target)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_inner->read(target);
}

bool SerializedVault::write(const std::u16string &target, const platform::Credential &credential)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_inner->write(target, credential);
}

bool SerializedVault::remove(const std::u16string &target)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_inner->remove(target);
}

} // namespace ql
