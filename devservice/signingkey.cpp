/*
 * Makes, stores and uses an Ed25519 key pair through libsodium. A valid key comes from generate()
 * or load(), loadOrCreate() picks between the two, and save() writes the text form that load()
 * reads back. The object holds just the 64-byte secret key; publicKey() takes the public half out
 * of it on demand, and verify() and trustKeyEntry() build on that. A failure gives an invalid key,
 * false or an empty value, and the loading and saving methods also put a reason into the optional
 * error string.
 */
#include "devservice/signingkey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <sodium.h>

namespace ql::dev {

namespace {

// The line feed belongs to the header: load() compares these 21 bytes exactly, so changing them
// makes existing key files unreadable.
constexpr char FileHeader[] = "ql-ed25519-secret-v1\n";

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool sodiumReady(QString *error)
{
    // sodium_init() returns 1 when the library is already running, so just a negative value is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) {
        setError(error, QStringLiteral("The cryptography library could not be started."));
        return false;
    }
    return true;
}

} // namespace

SigningKey SigningKey::generate(QString *error)
{
    if (!sodiumReady(error))
        return {};
    // libsodium wants a place for the public key too, but it isn't kept, since the secret key's
    // second half repeats it.
    QByteArray pk(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray sk(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(pk.data()),
                        reinterpret_cast<unsigned char *>(sk.data()));
    return SigningKey(sk);
}

SigningKey SigningKey::load(const QString &path, QString *error)
{
    if (!sodiumReady(error))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error,
                 QStringLiteral("Cannot read the signing key %1: %2")
                     .arg(QDir::toNativeSeparators(path), file.errorString()));
        return {};
    }
    // A saved file has 21 header bytes, 128 hex digits and a line feed, 150 bytes in all, so a
    // read of 1024 takes it whole.
    const QByteArray header(FileHeader);
    // A key file is a header and one line of hex; anything much longer is not one.
    const QByteArray content = file.read(1024);
    const QByteArray hex
        = content.startsWith(header) ? content.mid(header.size()).trimmed() : QByteArray();
    const QByteArray sk = QByteArray::fromHex(hex);
    // fromHex() skips characters that aren't hex digits, so the text is checked by its length and
    // by encoding the bytes again. Upper-case digits pass because of toLower().
    if (hex.size() != 2 * SecretKeySize || sk.size() != SecretKeySize
        || sk.toHex() != hex.toLower()) {
        setError(error,
                 QStringLiteral("The file %1 is not a signing key.")
                     .arg(QDir::toNativeSeparators(path)));
        return {};
    }
    // The secret key's second half is its public key; a damaged file would sign with a key
    // nobody trusts, so check that the halves still belong together.
    QByteArray pk(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char *>(pk.data()),
                                 reinterpret_cast<const unsigned char *>(sk.constData()));
    // The key pair is rebuilt from the seed, the secret key's first half, to get a public key that
    // doesn't depend on the stored second half.
    QByteArray seed(crypto_sign_SEEDBYTES, '\0');
    crypto_sign_ed25519_sk_to_seed(reinterpret_cast<unsigned char *>(seed.data()),
                                   reinterpret_cast<const unsigned char *>(sk.constData()));
    QByteArray pk2(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray sk2(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(pk2.data()),
                             reinterpret_cast<unsigned char *>(sk2.data()),
                             reinterpret_cast<const unsigned char *>(seed.constData()));
    sodium_memzero(seed.data(), size_t(seed.size()));
    if (pk != pk2) {
        setError(
            error,
            QStringLiteral("The signing key %1 is damaged.").arg(QDir::toNativeSeparators(path)));
        return {};
    }
    return SigningKey(sk);
}

SigningKey SigningKey::loadOrCreate(const QString &path, QString *error)
{
    // A file that exists but can't be loaded is an error and is never replaced, because a new key
    // would not match the public key already handed out.
    if (QFileInfo::exists(path))
        return load(path, error);
    SigningKey key = generate(error);
    // A key that could not be saved is not returned either: the next start would generate a
    // different one.
    if (!key.isValid() || !key.save(path, error))
        return {};
    return key;
}

bool SigningKey::save(const QString &path, QString *error) const
{
    if (!isValid()) {
        setError(error, QStringLiteral("There is no signing key to save."));
        return false;
    }
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        setError(error,
                 QStringLiteral("Cannot create the folder %1.")
                     .arg(QDir::toNativeSeparators(info.absolutePath())));
        return false;
    }
    // QSaveFile writes to a temporary file and puts it in place in commit(), so a failure before
    // that leaves an existing key file as it was.
    QSaveFile file(path);
    // Restrict the permissions before any secret byte is written to the temporary file.
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        setError(error,
                 QStringLiteral("Cannot write the signing key %1: %2")
                     .arg(QDir::toNativeSeparators(path), file.errorString()));
        file.cancelWriting();
        return false;
    }
    QByteArray content(FileHeader);
    content += m_secretKey.toHex();
    content += '\n';
    // A short write counts as a failure. The result is taken before the buffer with the hex key is
    // wiped.
    const bool written = file.write(content) == content.size();
    sodium_memzero(content.data(), size_t(content.size()));
    if (!written || !file.commit()) {
        setError(error,
                 QStringLiteral("Cannot write the signing key %1: %2")
                     .arg(QDir::toNativeSeparators(path), file.errorString()));
        file.cancelWriting();
        return false;
    }
    return true;
}

QByteArray SigningKey::sign(const QByteArray &data) const
{
    // Outside this class a valid key can only come from generate() or load(), so libsodium has
    // been started by the time the check passes.
    if (!isValid())
        return {};
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(data.constData()),
                         static_cast<unsigned long long>(data.size()),
                         reinterpret_cast<const unsigned char *>(m_secretKey.constData()));
    return signature;
}

bool SigningKey::verify(const QByteArray &data, const QByteArray &signature) const
{
    // libsodium gets a bare pointer and reads 64 bytes from it, so a signature of another length
    // must be turned away first.
    if (!isValid() || signature.size() != SignatureSize)
        return false;
    const QByteArray pk = publicKey();
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char *>(signature.constData()),
               reinterpret_cast<const unsigned char *>(data.constData()),
               static_cast<unsigned long long>(data.size()),
               reinterpret_cast<const unsigned char *>(pk.constData()))
        == 0;
}

QByteArray SigningKey::publicKey() const
{
    if (!isValid())
        return {};
    QByteArray pk(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char *>(pk.data()),
                                 reinterpret_cast<const unsigned char *>(m_secretKey.constData()));
    return pk;
}

QString SigningKey::trustKeyEntry(const QString &id) const
{
    if (!isValid())
        return {};
    // The 32 bytes become 44 Base64 characters including the padding, so the id "k1" gives "k1:"
    // and 44 characters.
    return id + QLatin1Char(':') + QString::fromLatin1(publicKey().toBase64());
}

} // namespace ql::dev
