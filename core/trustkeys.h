#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace ql {

// Key id (matched exactly, case-sensitive) to a 32-byte Ed25519 public key. Built once from a
// trust key list and then only read; copies share one body.
using TrustKeyRing = QHash<QString, QByteArray>;

// Reads a trust key list: entries "keyId:base64" separated by ';'. Never fails: an entry without
// a key id, without ':' or whose key does not decode to exactly 32 bytes is left out, and a later
// entry replaces an earlier one with the same id. Safe on any thread.
TrustKeyRing parseTrustKeys(const QString &list);

// True only when signatureBase64 decodes to a 64-byte Ed25519 signature of exactly these message
// bytes by the key the ring holds under keyId. Safe on any thread.
bool verifyDetachedSignature(const TrustKeyRing &keys, const QByteArray &message,
                             const QString &signatureBase64, const QString &keyId);

// Base64 decoded leniently: standard alphabet, every other character (padding and white space
// included) skipped. Shared with the signed-manifest response, whose fields are read the same way.
QByteArray decodeBase64Lenient(QByteArrayView text);

} // namespace ql
