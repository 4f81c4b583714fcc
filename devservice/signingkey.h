#pragma once

#include <QByteArray>
#include <QString>

namespace ql::dev {

// An Ed25519 key pair of the local service. The secret key stays in the service's data folder;
// only the public key leaves it (as a trust key entry for the program's build).
class SigningKey
{
public:
    static constexpr int PublicKeySize = 32;
    static constexpr int SecretKeySize = 64;
    static constexpr int SignatureSize = 64;

    SigningKey() = default;

    // A fresh random key pair. Returns an invalid key when libsodium cannot start.
    static SigningKey generate(QString *error = nullptr);

    // Reads a secret key written by save(). Returns an invalid key and fills error when the file
    // is missing, unreadable or not a secret key.
    static SigningKey load(const QString &path, QString *error = nullptr);

    // Loads the key at path, or generates one and saves it there when no file exists yet.
    static SigningKey loadOrCreate(const QString &path, QString *error = nullptr);

    bool isValid() const { return m_secretKey.size() == SecretKeySize; }

    // Writes the secret key whole (owner read/write only), creating the folder first.
    bool save(const QString &path, QString *error = nullptr) const;

    // A 64-byte detached signature of data; empty when the key is invalid.
    QByteArray sign(const QByteArray &data) const;

    // Checks a detached signature against this key's public key.
    bool verify(const QByteArray &data, const QByteArray &signature) const;

    // The 32-byte public key; empty when the key is invalid.
    QByteArray publicKey() const;

    // "id:<base64 public key>", the form the program's trust key list takes.
    QString trustKeyEntry(const QString &id) const;

private:
    explicit SigningKey(QByteArray secretKey)
        : m_secretKey(std::move(secretKey))
    {
    }

    QByteArray m_secretKey;
};

} // namespace ql::dev
