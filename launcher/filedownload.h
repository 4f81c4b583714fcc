#pragma once

#include <QFile>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace ql {

// Downloads one file of known size and SHA-256: the bytes go to the target path plus ".part"
// (truncated first) and are hashed as they arrive; the transfer stops at the first block past
// the announced size, and after 60000 ms without data. Only a reply without error, whose count
// and digest match and whose part file was written and flushed whole, is renamed onto the
// target (replacing a file there); otherwise the part file is deleted. GUI thread only.
class FileDownload : public QObject
{
    Q_OBJECT

public:
    static constexpr int TransferTimeoutMs = 60000;

    FileDownload(QNetworkAccessManager *network, const QUrl &url, const QString &targetPath,
                 qint64 expectedSize, const QString &expectedSha256,
                 QNetworkRequest::RedirectPolicy redirects, QObject *parent = nullptr);
    ~FileDownload() override;

    // Opens the part file (truncating it) and sends the request. False, with the file's error
    // text in `partError`, when the part file cannot be opened; nothing is sent then and
    // `finished` never comes.
    bool start(QString *partError = nullptr);
    // Stops the transfer; `finished` comes with ok false.
    void cancel();

    QString partPath() const { return m_target + QStringLiteral(".part"); }
    // How long the transfer may go without data before it fails; set before start.
    void setTransferTimeout(int ms) { m_transferTimeoutMs = ms; }
    QString partErrorString() const { return m_partErrorString; }

signals:
    // Once per started download. On ok the file lies at the target path; the reason is a short
    // technical text for the log otherwise.
    void finished(bool ok, const QString &reason);

private:
    struct Digest;
    void onReadyRead();
    // Counts, hashes and writes one block; false, with the reason kept, past the announced size
    // or when the part file does not take it whole.
    bool take(const QByteArray &bytes);
    void onFinished();

    QNetworkAccessManager *m_network;
    QUrl m_url;
    QString m_target;
    qint64 m_expectedSize;
    QString m_expectedSha256;
    QNetworkRequest::RedirectPolicy m_redirects;
    QFile m_part;
    std::unique_ptr<Digest> m_digest;
    QPointer<QNetworkReply> m_reply;
    qint64 m_received = 0;
    int m_transferTimeoutMs = TransferTimeoutMs;
    QString m_failure;
    QString m_partErrorString;
};

} // namespace ql
