#include "platform/instancepipe.h"

#include <QTest>

// On this system the single-instance channel is a socket in a private folder: the pipe says it
// is not the channel, and every call of it fails without side effects.
class TestPosixInstancePipe : public QObject
{
    Q_OBJECT

private slots:
    void notTheChannel();
};

void TestPosixInstancePipe::notTheChannel()
{
    QVERIFY(!ql::platform::instancePipeIsInstanceChannel());
    const std::shared_ptr<ql::platform::InstancePipe> pipe = ql::platform::systemInstancePipe();
    QVERIFY(pipe);
    QVERIFY(!pipe->isInstanceChannel());

    std::string error;
    bool taken = true;
    QVERIFY(!pipe->listen("QuorLaunch-test", {}, &error, &taken));
    QVERIFY(!taken);
    QVERIFY(!error.empty());

    bool connected = true;
    error.clear();
    QVERIFY(!pipe->send("QuorLaunch-test", "show", 500, 0, &connected, &error));
    QVERIFY(!connected);
    QCOMPARE(pipe->serverIsThisAccount("QuorLaunch-test", 500), -1);
}

QTEST_GUILESS_MAIN(TestPosixInstancePipe)
#include "tst_posixinstancepipe.moc"
