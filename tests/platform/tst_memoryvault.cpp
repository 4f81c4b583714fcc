/*
 * Pins down how an in-memory credential vault behaves: which blobs and names it takes, how it
 * matches targets, how it fails on request and what it counts. Each test makes its own
 * MemoryVault, so no entries, counters or planned failures pass from one to the next. The tests
 * write credentials that differ mainly in blob size, then read the size back to see which write
 * took effect. Inside a test the order of calls matters, because a planned failure counts writes
 * from the moment it is set and the counters run on until they are reset.
 */
#include "tests/support/memoryvault.h"

#include <QTest>

using ql::platform::Credential;
using ql::platform::CredentialVault;
using ql::test::MemoryVault;

namespace {

// Every byte is the same, so tests can tell two credentials apart only by their size.
Credential credentialOf(std::size_t size)
{
    return Credential { std::vector<std::byte>(size, std::byte { 0x5a }), u"user" };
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
    void refusedNames_data();
    void refusedNames();
    void targetsIgnoreCase();
};

void TestMemoryVault::blobLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("stored");
    // An empty blob is a valid credential and must be stored, not taken for an absent one.
    QTest::addRow("empty") << 0 << true;
    QTest::addRow("one byte") << 1 << true;
    // The limit is inclusive: maxBlobSize bytes are stored, one more is refused.
    QTest::addRow("at the limit") << int(CredentialVault::maxBlobSize) << true;
    QTest::addRow("one above the limit") << int(CredentialVault::maxBlobSize) + 1 << false;
}

void TestMemoryVault::blobLimit()
{
    QFETCH(int, size);
    QFETCH(bool, stored);
    MemoryVault vault;
    QCOMPARE(vault.write(u"t", credentialOf(std::size_t(size))), stored);
    // A refused write must not leave an entry behind, not even an empty one.
    QCOMPARE(vault.contains(u"t"), stored);
    // read() gives an empty optional after a refusal, so it is dereferenced only when the write
    // was taken.
    if (stored)
        QCOMPARE(vault.read(u"t")->blob.size(), std::size_t(size));
}

void TestMemoryVault::roundTripAndRemove()
{
    MemoryVault vault;
    QVERIFY(!vault.read(u"a"));
    QVERIFY(vault.write(u"a", credentialOf(3)));
    QVERIFY(vault.write(u"a", credentialOf(5))); // replaces
    QCOMPARE(vault.read(u"a")->blob.size(), std::size_t(5));
    QVERIFY(vault.read(u"a")->userName == u"user");
    QVERIFY(vault.remove(u"a"));
    // The second removal reports false, which tells callers whether there was anything to remove.
    QVERIFY(!vault.remove(u"a"));
    QVERIFY(!vault.read(u"a"));
}

void TestMemoryVault::failKthWrite_data()
{
    QTest::addColumn<int>("k");
    QTest::addRow("next write") << 1;
    QTest::addRow("third write") << 3;
}

// The failure hits one write only, counted from failWrite(). With k = 3 the earlier write of
// "before" does not count: t1 and t2 succeed, t3 fails and leaves no entry, and t4 succeeds again.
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
    // One write before the loop and four in it: the failed one is counted as well.
    QCOMPARE(vault.writeCount(), 5);
}

void TestMemoryVault::failAll()
{
    MemoryVault vault;
    QVERIFY(vault.write(u"a", credentialOf(1)));
    vault.failAllWrites(true);
    QVERIFY(!vault.write(u"a", credentialOf(2)));
    QCOMPARE(vault.read(u"a")->blob.size(), std::size_t(1)); // a refused write changes nothing
    // A failing read looks the same to the caller as an absent target, although the entry is still
    // there.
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
    // Attempts are counted, not successes: the write of "b" is above the limit and refused, yet it
    // makes the count 2. In the same way the read of the absent "x" is one of the three reads.
    QCOMPARE(vault.writeCount(), 2);
    QCOMPARE(vault.readCount(), 3);
    QCOMPARE(vault.removeCount(), 1);
    // Set before the reset on purpose: "c" is then the first write and "d" the second, which
    // fails.
    vault.failWrite(2);
    vault.resetCounts();
    QCOMPARE(vault.writeCount(), 0);
    QVERIFY(vault.write(u"c", credentialOf(1)));
    QVERIFY(!vault.write(u"d", credentialOf(1))); // the pending failure survives the reset
    // put() stores a blob above the limit and does not count as a write. Two entries remain, "c"
    // and "big", since "a" was removed and "b" and "d" were refused; the two writes counted are
    // "c" and "d".
    vault.put(u"big", credentialOf(CredentialVault::maxBlobSize + 10));
    QCOMPARE(vault.size(), std::size_t(2));
    QCOMPARE(vault.writeCount(), 2);
}

void TestMemoryVault::refusedNames_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("userLength");
    QTest::addColumn<bool>("stored");
    QTest::addRow("empty target") << QString() << 4 << false;
    // The null is appended as a character, so the target really has two characters and is not cut
    // to "a".
    QTest::addRow("null in target") << QStringLiteral("a").append(QChar(u'\0')) << 4 << false;
    // Both name limits are inclusive, so each has a row at the limit and a row one above it.
    QTest::addRow("longest target")
        << QString(int(CredentialVault::maxTargetLength), u't') << 4 << true;
    QTest::addRow("target too long")
        << QString(int(CredentialVault::maxTargetLength) + 1, u't') << 4 << false;
    QTest::addRow("longest user name")
        << QStringLiteral("t") << int(CredentialVault::maxUserNameLength) << true;
    QTest::addRow("user name too long")
        << QStringLiteral("t") << int(CredentialVault::maxUserNameLength) + 1 << false;
}

void TestMemoryVault::refusedNames()
{
    QFETCH(QString, target);
    QFETCH(int, userLength);
    QFETCH(bool, stored);
    MemoryVault vault;
    const std::u16string name = target.toStdU16String();
    QCOMPARE(vault.write(name,
                         Credential { std::vector<std::byte>(2),
                                      std::u16string(std::size_t(userLength), u'u') }),
             stored);
    // A refused name must also be unknown to read() and remove(), so nothing was stored under it.
    QCOMPARE(vault.read(name).has_value(), stored);
    QCOMPARE(vault.remove(name), stored);
}

void TestMemoryVault::targetsIgnoreCase()
{
    MemoryVault vault;
    QVERIFY(vault.write(u"QuorLaunch/refresh-token/0", credentialOf(1)));
    QVERIFY(vault.write(u"QUORLAUNCH/Refresh-Token/0", credentialOf(2)));
    // The second spelling replaced the first entry instead of adding one; the blob of two bytes
    // shows that the later write won.
    QCOMPARE(vault.size(), std::size_t(1));
    QCOMPARE(vault.read(u"quorlaunch/refresh-token/0")->blob.size(), std::size_t(2));
    // Matching ignores case, but the listed target keeps the spelling of the last write.
    QVERIFY(vault.targets() == std::vector<std::u16string> { u"QUORLAUNCH/Refresh-Token/0" });
    QVERIFY(vault.contains(u"quorlaunch/REFRESH-TOKEN/0"));
    QVERIFY(vault.remove(u"quorlaunch/refresh-token/0"));
    QCOMPARE(vault.size(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestMemoryVault)
#include "tst_memoryvault.moc"
