// The single-file download shared by prerequisite installers and launcher setups, against
// files on the local service with wrong, short, oversized, slow and stalled bodies.
#include "devservice/httpserver.h"
#include "devservice/prereqmirror.h"
#include "launcher/filedownload.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace ql;

// The tests share one server, one network manager and one block of sample bytes. Each test makes
// its own host and temporary folder, so a fault, a request count or a leftover file belongs to
// that test alone.
class TestFileDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void outcomes_data();
    void outcomes();
    void partFileIsTruncatedFirst();
    void bytesGoToThePartFileWhileTheyArrive();
    void partFileThatCannotBeOpened();
    void cancelRemovesThePartFile();

private:
    dev::HttpServer m_server;
    QNetworkAccessManager m_network;
    QByteArray m_bytes;
};

void TestFileDownload::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_server.listen());
    // The speeds and cut-off points below are chosen against this size: 150000 bytes take about
    // half a second at 300000 bytes per second.
    m_bytes = test::sampleBytes(150000, 'f');
}

// The fault column is a key that outcomes() turns into a server fault or a wrong expectation; an
// empty key means neither. The ok column says whether the download must be accepted.
void TestFileDownload::outcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("ok");
    QTest::addRow("whole and matching") << "" << true;
    QTest::addRow("slow but whole") << "slow" << true;
    QTest::addRow("error status") << "500" << false;
    QTest::addRow("not found") << "404" << false;
    QTest::addRow("one byte wrong") << "wrong" << false;
    QTest::addRow("one byte too many") << "oversized" << false;
    QTest::addRow("closed halfway") << "short" << false;
    QTest::addRow("stalled past the time-out") << "stall" << false;
    QTest::addRow("redirect followed") << "redirect" << true;
    QTest::addRow("announced size wrong") << "size" << false;
    QTest::addRow("announced digest wrong") << "digest" << false;
}

// Runs one download per row over an existing target file and checks the three things a caller
// relies on: the result signal, the target's content and the absence of a part file.
void TestFileDownload::outcomes()
{
    QFETCH(QString, fault);
    QFETCH(bool, ok);
    dev::SingleFileHost host(&m_server, QStringLiteral("/files"));
    // The second host serves the same bytes under another path, so the redirect row can succeed
    // only by following the redirect to it.
    dev::SingleFileHost moved(&m_server, QStringLiteral("/moved"));
    host.addFile(QStringLiteral("f.bin"), m_bytes);
    moved.addFile(QStringLiteral("f.bin"), m_bytes);
    dev::SingleFileFault f;
    // The keys 404, size and digest have no branch here. They leave the host without a fault and
    // instead change what the download asks for or expects further down.
    if (fault == QLatin1String("slow"))
        f.bytesPerSecond = 600000;
    else if (fault == QLatin1String("500"))
        f.status = 500;
    else if (fault == QLatin1String("wrong"))
        f.wrongBytes = true;
    else if (fault == QLatin1String("oversized"))
        f.extraBytes = 1;
    else if (fault == QLatin1String("short"))
        f.truncateAfter = m_bytes.size() / 2;
    else if (fault == QLatin1String("stall"))
        f.stallAfter = 1000;
    else if (fault == QLatin1String("redirect"))
        f.redirectTo = QUrl(moved.fileUrl(QStringLiteral("f.bin")));
    host.setFault(QStringLiteral("f.bin"), f);

    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f.bin"));
    // The old content makes both outcomes visible: it must be gone after an accepted download and
    // intact after a refused one.
    QVERIFY(test::writeFile(target, "previous"));
    const QString name
        = fault == QLatin1String("404") ? QStringLiteral("none.bin") : QStringLiteral("f.bin");
    // The size row announces 149999 bytes for a body of 150000, so a good body must still be
    // refused.
    const qint64 size = fault == QLatin1String("size") ? m_bytes.size() - 1 : m_bytes.size();
    const QString digest
        = fault == QLatin1String("digest") ? test::sha256Of("other") : test::sha256Of(m_bytes);
    // The digest goes in as upper-case text, so the accepted rows also show that this spelling
    // matches.
    FileDownload download(&m_network, QUrl(host.fileUrl(name)), target, size, digest.toUpper(),
                          QNetworkRequest::NoLessSafeRedirectPolicy);
    // Only the stalled body needs a short time-out; the others keep the real one, so that a
    // busy machine that pauses between two pieces of a good body does not fail it.
    if (fault == QLatin1String("stall"))
        download.setTransferTimeout(1500);
    // The spy is connected before start(), so a signal sent early would still be counted.
    QSignalSpy finished(&download, &FileDownload::finished);
    QVERIFY(download.start());
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(0).toBool(), ok);
    // The error text must be empty exactly when the download succeeded.
    QCOMPARE(finished.first().at(1).toString().isEmpty(), ok);
    // Accepted bytes replace the old file; anything else leaves it as it was.
    QCOMPARE(test::readFile(target), ok ? m_bytes : QByteArray("previous"));
    QVERIFY(!QFile::exists(download.partPath()));
}

void TestFileDownload::partFileIsTruncatedFirst()
{
    dev::SingleFileHost host(&m_server, QStringLiteral("/files"));
    host.addFile(QStringLiteral("f.bin"), m_bytes);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f.bin"));
    // The stale part file is longer than the body. If it were overwritten without being truncated,
    // 250000 old bytes would remain behind the 150000 new ones and the result would not match.
    QVERIFY(test::writeFile(target + QStringLiteral(".part"), QByteArray(400000, 'z')));
    FileDownload download(&m_network, QUrl(host.fileUrl(QStringLiteral("f.bin"))), target,
                          m_bytes.size(), test::sha256Of(m_bytes),
                          QNetworkRequest::NoLessSafeRedirectPolicy);
    QSignalSpy finished(&download, &FileDownload::finished);
    QVERIFY(download.start());
    QVERIFY(finished.wait(20000));
    QVERIFY(finished.first().at(0).toBool());
    QCOMPARE(test::readFile(target), m_bytes);
}

// Slows the body down so that the part file can be seen growing while the download is still under
// way. Bytes held in memory until the end would leave the part file empty and fail the first wait.
void TestFileDownload::bytesGoToThePartFileWhileTheyArrive()
{
    dev::SingleFileHost host(&m_server, QStringLiteral("/files"));
    host.addFile(QStringLiteral("f.bin"), m_bytes);
    dev::SingleFileFault slow;
    slow.bytesPerSecond = 300000;
    host.setFault(QStringLiteral("f.bin"), slow);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f.bin"));
    FileDownload download(&m_network, QUrl(host.fileUrl(QStringLiteral("f.bin"))), target,
                          m_bytes.size(), test::sha256Of(m_bytes),
                          QNetworkRequest::NoLessSafeRedirectPolicy);
    QSignalSpy finished(&download, &FileDownload::finished);
    QVERIFY(download.start());
    // The size of a missing file is 0, so this waits both for the file to exist and for its first
    // bytes. The macro keeps the event loop running, which the transfer needs to move on.
    QTRY_VERIFY(QFileInfo(download.partPath()).size() > 0);
    // Until the body is complete and accepted, nothing may appear under the final name.
    QVERIFY(!QFile::exists(target));
    QVERIFY(finished.isEmpty());
    QVERIFY(finished.wait(20000));
    QVERIFY(finished.first().at(0).toBool());
}

void TestFileDownload::partFileThatCannotBeOpened()
{
    dev::SingleFileHost host(&m_server, QStringLiteral("/files"));
    host.addFile(QStringLiteral("f.bin"), m_bytes);
    QTemporaryDir dir;
    // The folder "missing" is not created, so the part file beside the target has nowhere to go.
    const QString target = dir.filePath(QStringLiteral("missing/f.bin"));
    FileDownload download(&m_network, QUrl(host.fileUrl(QStringLiteral("f.bin"))), target,
                          m_bytes.size(), test::sha256Of(m_bytes),
                          QNetworkRequest::NoLessSafeRedirectPolicy);
    QSignalSpy finished(&download, &FileDownload::finished);
    QString error;
    // This failure comes back from start() itself, with its reason, and not through the finished
    // signal. A caller must therefore check the return value and not wait for a signal.
    QVERIFY(!download.start(&error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(download.partErrorString(), error);
    // Gives a request that was queued anyway the chance to go out before the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(host.requestCount(), 0);
    QVERIFY(finished.isEmpty());
}

void TestFileDownload::cancelRemovesThePartFile()
{
    dev::SingleFileHost host(&m_server, QStringLiteral("/files"));
    host.addFile(QStringLiteral("f.bin"), m_bytes);
    dev::SingleFileFault stall;
    // The body stops after 5000 of its 150000 bytes, so the download cannot complete before it is
    // cancelled.
    stall.stallAfter = 5000;
    host.setFault(QStringLiteral("f.bin"), stall);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("f.bin"));
    FileDownload download(&m_network, QUrl(host.fileUrl(QStringLiteral("f.bin"))), target,
                          m_bytes.size(), test::sha256Of(m_bytes),
                          QNetworkRequest::NoLessSafeRedirectPolicy);
    QSignalSpy finished(&download, &FileDownload::finished);
    QVERIFY(download.start());
    // Waits until the host has seen the request, so that cancel() meets a transfer in progress and
    // not one that has yet to begin.
    QTRY_COMPARE(host.requestCount(), 1);
    QVERIFY(QFile::exists(download.partPath()));
    download.cancel();
    // The wait accepts a finished signal sent from within cancel() as well as one sent later from
    // the event loop.
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(!finished.first().at(0).toBool());
    // The exact text matters, since it tells a cancelled download from one that failed.
    QCOMPARE(finished.first().at(1).toString(), QStringLiteral("cancelled"));
    QVERIFY(!QFile::exists(download.partPath()));
    QVERIFY(!QFile::exists(target));
}

QTEST_GUILESS_MAIN(TestFileDownload)
#include "tst_filedownload.moc"
