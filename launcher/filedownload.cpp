/*
 * Downloads one file into a part file, hashing the bytes as they arrive, and moves it to the
 * target only when size and digest both match. start() opens the part file and sends the request,
 * the reply's signals feed take(), and onFinished() decides the outcome and reports it once
 * through finished(). The first failure is kept in m_failure and takes precedence over the network
 * error that aborting causes.
 */
#include "launcher/filedownload.h"

#include "delivery/digest.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace ql {

// Defined here together with the destructor, because a unique_ptr needs the complete type where it
// is destroyed.
struct FileDownload::Digest
{
    Sha256 hash;
};

// The expected digest is lowercased because onFinished() compares the two texts exactly.
FileDownload::FileDownload(QNetworkAccessManager *network, const QUrl &url,
                           const QString &targetPath, qint64 expectedSize,
                           const QString &expectedSha256, QNetworkRequest::RedirectPolicy redirects,
                           QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_url(url)
    , m_target(targetPath)
    , m_expectedSize(expectedSize)
    , m_expectedSha256(expectedSha256.toLower())
    , m_redirects(redirects)
{
}

FileDownload::~FileDownload()
{
    if (m_reply) {
        // Disconnected first: abort() emits finished() at once, which would otherwise run
        // onFinished() on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    // Still open means that the download never reached its end, so the partial data is removed.
    if (m_part.isOpen()) {
        m_part.close();
        m_part.remove();
    }
}

// On false no request was sent and finished() will not follow; the caller learns the reason from
// the return path alone.
bool FileDownload::start(QString *partError)
{
    m_part.setFileName(partPath());
    if (!m_part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_partErrorString = m_part.errorString();
        if (partError)
            *partError = m_partErrorString;
        return false;
    }
    m_digest = std::make_unique<Digest>();
    m_received = 0;
    QNetworkRequest request(m_url);
    request.setTransferTimeout(m_transferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, m_redirects);
    m_reply = m_network->get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &FileDownload::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &FileDownload::onFinished);
    return true;
}

void FileDownload::cancel()
{
    if (m_reply && m_reply->isRunning()) {
        if (m_failure.isEmpty())
            m_failure = QStringLiteral("cancelled");
        // Runs onFinished() before it returns, so the reason has to be set beforehand.
        m_reply->abort();
    }
}

void FileDownload::onReadyRead()
{
    if (!m_reply || !m_failure.isEmpty())
        return;
    if (!take(m_reply->readAll()))
        m_reply->abort();
}

bool FileDownload::take(const QByteArray &bytes)
{
    m_received += bytes.size();
    // Tested before writing, so the part file never outgrows the expected size: with 100 expected
    // and 90 received, a block of 20 makes 110 and is refused whole.
    if (m_received > m_expectedSize) {
        m_failure = QStringLiteral("more than %1 bytes").arg(m_expectedSize);
        return false;
    }
    m_digest->hash.addData(bytes);
    // A short write would leave a file that no longer matches its digest: give up this source.
    if (m_part.write(bytes) != bytes.size()) {
        m_failure = QStringLiteral("cannot write %1: %2").arg(partPath(), m_part.errorString());
        return false;
    }
    return true;
}

void FileDownload::onFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // Cleared before anything else, so that a later cancel() or the destructor does not touch a
    // finished reply.
    m_reply = nullptr;
    reply->deleteLater();
    // Bytes that arrived with the end; read from the reply itself, as m_reply is already clear.
    if (m_failure.isEmpty() && reply->error() == QNetworkReply::NoError)
        take(reply->readAll());
    // Copied only after the last take(), which may itself have set a failure.
    QString reason = m_failure;
    if (reason.isEmpty() && reply->error() != QNetworkReply::NoError)
        reason = reply->errorString();
    // Flushed separately, as buffered bytes may fail to reach the disk only now, and a full disk
    // must not pass as success.
    const bool flushed = m_part.flush();
    m_part.close();
    if (reason.isEmpty() && (!flushed || m_part.error() != QFileDevice::NoError))
        reason = QStringLiteral("cannot write %1: %2").arg(partPath(), m_part.errorString());
    // Catches a transfer that ended early without a network error; too many bytes were already
    // refused in take().
    if (reason.isEmpty() && m_received != m_expectedSize)
        reason = QStringLiteral("%1 bytes instead of %2").arg(m_received).arg(m_expectedSize);
    if (reason.isEmpty() && m_digest->hash.finalHex() != m_expectedSha256)
        reason = QStringLiteral("wrong digest");
    if (reason.isEmpty()) {
        // QFile::rename() does not overwrite, so an existing target has to go first.
        if (QFile::exists(m_target))
            QFile::remove(m_target);
        QFile part(partPath());
        if (!part.rename(m_target))
            reason = QStringLiteral("cannot replace %1: %2").arg(m_target, part.errorString());
    }
    if (!reason.isEmpty())
        QFile::remove(partPath());
    emit finished(reason.isEmpty(), reason);
}

} // namespace ql
