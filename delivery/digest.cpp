/*
 * Computes SHA-256 through OpenSSL's EVP calls and spells the result in lower-case hex. Bytes
 * already in memory take a single call; a file is fed block by block into the incremental hash, so
 * memory use does not grow with its size. Both routes end in the same hex conversion, so their
 * results can be compared as plain strings.
 */
#include "delivery/digest.h"

#include <QFile>
#include <memory>
#include <openssl/evp.h>

namespace ql {

namespace {

constexpr qint64 ReadBufferSize = 1048576;

// High nibble first: byte 0x3a gives 3, then 10, so "3a".
QString toHex(const unsigned char *digest, unsigned int length)
{
    static constexpr char Digits[] = "0123456789abcdef";
    QString out(qsizetype(length) * 2, Qt::Uninitialized);
    QChar *p = out.data();
    for (unsigned int i = 0; i < length; ++i) {
        *p++ = QLatin1Char(Digits[digest[i] >> 4]);
        *p++ = QLatin1Char(Digits[digest[i] & 0x0f]);
    }
    return out;
}

struct MdContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

} // namespace

struct Sha256::Context
{
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> md { EVP_MD_CTX_new() };
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    EVP_DigestInit_ex(m_context->md.get(), EVP_sha256(), nullptr);
}

// Defaulted here, where Context is complete; unique_ptr cannot delete an incomplete type.
Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        EVP_DigestUpdate(m_context->md.get(), bytes.data(), size_t(bytes.size()));
}

QString Sha256::finalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->md.get(), digest, &length);
    // A finished context takes no more data until it is initialised again.
    EVP_DigestInit_ex(m_context->md.get(), EVP_sha256(), nullptr);
    return toHex(digest, length);
}

bool isSha256Hex(const QString &text)
{
    if (text.size() != 64)
        return false;
    // Comparing code units refuses non-ASCII digits, which QChar::isDigit() would accept.
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

QString sha256Hex(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr);
    return toHex(digest, length);
}

bool sha256File(const QString &path, QString &hex, QString *error, const std::atomic<bool> *cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    Sha256 hash;
    const std::unique_ptr<char[]> buffer(new char[ReadBufferSize]);
    for (;;) {
        // Relaxed order is enough, as no other data is read on the strength of this flag.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            if (error)
                *error = QStringLiteral("cancelled");
            return false;
        }
        const qint64 got = file.read(buffer.get(), ReadBufferSize);
        if (got < 0) {
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        // An empty file ends here on the first read and gets the digest of no data.
        if (got == 0)
            break;
        hash.addData(QByteArrayView(buffer.get(), got));
    }
    hex = hash.finalHex();
    return true;
}

} // namespace ql
