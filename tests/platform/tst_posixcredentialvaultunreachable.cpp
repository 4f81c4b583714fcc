// The system vault when the session bus never answers: every call must give up within its
// timeout and fail, never block for good. The bus address is fixed per process, hence a program
// of its own.
#include "platform/posix/posixcredentialvault.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class TestPosixCredentialVaultUnreachable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void callsGiveUp_data();
    void callsGiveUp();

private:
    QTemporaryDir m_dir;
    int m_socket = -1;
};

void TestPosixCredentialVaultUnreachable::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A listening socket that accepts connections (in the kernel's backlog) and never says a word.
    m_socket = socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(m_socket >= 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("bus")));
    QVERIFY(std::size_t(path.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    QCOMPARE(bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    QCOMPARE(listen(m_socket, 16), 0);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
}

void TestPosixCredentialVaultUnreachable::cleanupTestCase()
{
    if (m_socket >= 0)
        close(m_socket);
}

void TestPosixCredentialVaultUnreachable::callsGiveUp_data()
{
    QTest::addColumn<QString>("call");
    QTest::addRow("read") << QStringLiteral("read");
    QTest::addRow("write") << QStringLiteral("write");
    QTest::addRow("remove") << QStringLiteral("remove");
}

void TestPosixCredentialVaultUnreachable::callsGiveUp()
{
    QFETCH(QString, call);
    const auto vault = ql::platform::createSecretServiceVault(std::chrono::milliseconds(300));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Secret Service: cannot")));
    QElapsedTimer timer;
    timer.start();
    bool failed = false;
    if (call == u"read")
        failed = !vault->read(u"QuorLaunchTest/unreachable");
    else if (call == u"write")
        failed = !vault->write(u"QuorLaunchTest/unreachable",
                               { std::vector<std::byte>(4), u"QuorLaunch" });
    else
        failed = !vault->remove(u"QuorLaunchTest/unreachable");
    QVERIFY(failed);
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
}

QTEST_GUILESS_MAIN(TestPosixCredentialVaultUnreachable)
#include "tst_posixcredentialvaultunreachable.moc"
