/*
 * Parses the list of trusted public keys and checks Ed25519 signatures against it with libsodium.
 * Keys and signatures arrive as base64 and share one lenient decoder, so it is the exact length
 * checks after decoding that reject damaged input.
 */
#include "core/trustkeys.h"

#include <mutex>
#include <sodium.h>

namespace ql {

namespace {

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool sodiumReady()
{
    static std::once_flag once;
    static bool ready = false;
    // Runs once across threads. sodium_init() gives 1 when the library was already set up, hence
    // >= 0; a failure is remembered and makes every verification false.
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

} // namespace

QByteArray decodeBase64Lenient(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size() * 3 / 4 + 3);
    quint32 bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0)
            continue;
        bits = (bits << 6) | quint32(v);
        count += 6;
        // Emits a byte as soon as 8 bits are waiting: "TW" gives 19 and 22, so bits is 1238 and
        // count 12; 1238 >> 4 is 77, 'M'. Leftover bits at the end are dropped.
        if (count >= 8) {
            count -= 8;
            out.append(char((bits >> count) & 0xff));
        }
    }
    return out;
}

TrustKeyRing parseTrustKeys(const QString &list)
{
    TrustKeyRing ring;
    const QStringList entries = list.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        // Covers both a missing colon (-1) and an empty id (0).
        if (colon <= 0)
            continue;
        const QByteArray key = decodeBase64Lenient(entry.mid(colon + 1).toLatin1());
        if (key.size() != crypto_sign_PUBLICKEYBYTES)
            continue;
        ring.insert(entry.left(colon), key);
    }
    return ring;
}

bool verifyDetachedSignature(const TrustKeyRing &keys, const QByteArray &message,
                             const QString &signatureBase64, const QString &keyId)
{
    if (keys.isEmpty())
        return false;
    const auto it = keys.constFind(keyId);
    if (it == keys.cend() || it->size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    const QByteArray signature = decodeBase64Lenient(signatureBase64.toLatin1());
    // The verify call takes no signature length and reads crypto_sign_BYTES from the pointer, so
    // this must come first.
    if (signature.size() != crypto_sign_BYTES)
        return false;
    if (!sodiumReady())
        return false;
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char *>(signature.constData()),
               reinterpret_cast<const unsigned char *>(message.constData()),
               quint64(message.size()), reinterpret_cast<const unsigned char *>(it->constData()))
        == 0;
}

} // namespace ql
