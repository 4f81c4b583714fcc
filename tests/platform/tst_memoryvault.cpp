#include "platform/memoryvault.h"

#include <QTest>

using ql::platform::Credential;
using ql::platform::CredentialVault;
using ql::platform::MemoryVault;

namespace {

Credential credentialOf(std::size_t size)
{
    return Credential{std::vector<std::byte>(size, std::byte{0x5a}), u"user"};
}

} // namespace

class TestMemoryVault : public QObject
{
    Q_OBJECT

private slots:
    void blobLimit_data();
    void blobLimit();
    void roundTripAndRemove();
    void failKthWrite_data();
    void failKthWrite();
    void failAll();
    void counts();
};

void TestMemoryVault::blobLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("stored");
    QTest::addRow("empty") << 0 << true;
    QTest::addRow("one byte") << 1 << true;
    QTest::addRow("at the limit") << int(CredentialVault::maxBlobSize) << true;
    QTest::addRow("one above the limit") << int(CredentialVault::maxBlobSize) + 1 << false;
}

void TestMemoryVault::blobLimit()
{
    QFETCH(int, size);
    QFETCH(bool, stored);
    MemoryVault vault;
    QCOMPARE(vault.write(u"t", credentialOf(std::size_t(size))), stored);
    QCOMPARE(vault.contains(u"t"), stored);
    if (stored)
        QCOMPARE(vault.read(u"t")->blob.size(), std::size_t(size));
}

void TestMemoryVault::roundTripAndRemove()
{
    MemoryVault vault;
    QVERIFY(!vault.read(u"a"));
    QVERIFY(vault.write(u"a", credentialOf(3)));
    QVERIFY(vault.write(u"a", credentialOf(5)));   // replaces
    QCOMPARE(vault.read(u"a")->blob.size(), std::size_t(5));
    QVERIFY(vault.read(u"a")->userName == u"user");
    QVERIFY(vault.remove(u"a"));
    QVERIFY(!vault.remove(u"a"));
    QVERIFY(!vault.read(u"a"));
}

void TestMemoryVault::failKthWrite_data()
{
    QTest::addColumn<int>("k");
    QTest::addRow("next write") << 1;
    QTest::addRow("third write") << 3;
}

void TestMemoryVault::failKthWrite()
{
    QFETCH(int, k);
    MemoryVault vault;
    QVERIFY(vault.write(u"before", credentialOf(1)));
    vault.failWrite(k);
    for (int i = 1; i <= 4; ++i) {
        const std::u16string target = u"t" + std::u16string(1, char16_t(u'0' + i));
        QCOMPARE(vault.write(target, credentialOf(1)), i != k);
        QCOMPARE(vault.contains(target), i != k);
    }
    QCOMPARE(vault.writeCount(), 5);
}

void TestMemoryVault::failAll()
{
    MemoryVault vault;
    QVERIFY(vault.write(u"a", credentialOf(1)));
    vault.failAllWrites(true);
    QVERIFY(!vault.write(u"a", credentialOf(2)));
    QCOMPARE(vault.read(u"a")->blob.size(), std::size_t(1));   // a refused write changes nothing
    vault.failAllReads(true);
    QVERIFY(!vault.read(u"a"));
    vault.failAllReads(false);
    vault.failAllWrites(false);
    QVERIFY(vault.write(u"a", credentialOf(2)));
}

void TestMemoryVault::counts()
{
    MemoryVault vault;
    vault.write(u"a", credentialOf(1));
    vault.write(u"b", credentialOf(CredentialVault::maxBlobSize + 1));
    vault.read(u"a");
    vault.read(u"x");
    vault.read(u"a");
    vault.remove(u"a");
    QCOMPARE(vault.writeCount(), 2);
    QCOMPARE(vault.readCount(), 3);
    QCOMPARE(vault.removeCount(), 1);
    vault.failWrite(2);
    vault.resetCounts();
    QCOMPARE(vault.writeCount(), 0);
    QVERIFY(vault.write(u"c", credentialOf(1)));
    QVERIFY(!vault.write(u"d", credentialOf(1)));   // the pending failure survives the reset
    vault.put(u"big", credentialOf(CredentialVault::maxBlobSize + 10));
    QCOMPARE(vault.size(), std::size_t(2));
    QCOMPARE(vault.writeCount(), 2);
}

QTEST_GUILESS_MAIN(TestMemoryVault)
#include "tst_memoryvault.moc"
