#pragma once

#include <QByteArrayView>
#include <QString>
#include <atomic>
#include <memory>

namespace ql {

// True for exactly 64 characters of 0-9 and a-f (upper-case hex is refused).
bool isSha256Hex(const QString &text);

// Lower-case hex SHA-256 of the bytes (64 characters). Safe on any thread.
QString sha256Hex(QByteArrayView bytes);

// Lower-case hex SHA-256 of a file, read through one 1 MiB buffer. Fails with
// "cannot read %1: %2" when the file cannot be opened or read, and with "cancelled" when the
// cancel flag is set before a read; hex is left unchanged on failure. Safe on any thread.
bool sha256File(const QString &path, QString &hex, QString *error = nullptr,
                const std::atomic<bool> *cancel = nullptr);

// An incremental SHA-256 (OpenSSL), for digests of data that arrives in pieces.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(QByteArrayView bytes);
    // The lower-case hex digest of everything added; the hash starts over afterwards.
    QString finalHex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

} // namespace ql
