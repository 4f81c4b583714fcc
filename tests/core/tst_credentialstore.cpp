/*
 * Exercises the secret store, which keeps a value as numbered parts in a credential vault: part 0
 * holds the number of data parts as decimal text, and parts 1 upward hold the UTF-8 bytes in
 * chunks of up to 2400. Tests write through writeSecret and read back through readSecret, or plant
 * and inspect single parts directly to reach states that a normal write would not leave. A failed
 * read must leave the output string untouched, and a failed write must leave no part behind. Each
 * test builds its own vault, so none depends on another having run.
 */
#include "core/credentialstore.h"
#include "platform/credentialvault.h"
#include "tests/support/memoryvault.h"

#include <QStandardPaths>
#include <QTest>
#include <QUuid>

using ql::platform::Credential;
using ql::test::MemoryVault;

namespace {

std::u16string target(const QString &name, int part)
{
    return ql::credentialTargetName(name, part);
}

// The marker keeps a missing part apart from an empty one. In layout() the empty value expects a
// part of size 0, while an absent part would show up as 8 bytes.
QByteArray blobOf(MemoryVault &vault, const QString &name, int part)
{
    QByteArray bytes;
    return ql::readSecretPart(vault, name, part, bytes) ? bytes : QByteArray("<absent>");
}

// Puts the part straight into the vault, past the store, so a test can plant a count that
// writeSecret would not produce. An empty byte array gives an empty blob, not a missing part.
void putPart(MemoryVault &vault, const QString &name, int part, const QByteArray &bytes)
{
    const auto *begin = reinterpret_cast<const std::byte *>(bytes.constData());
    vault.put(target(name, part),
              Credential { std::vector<std::byte>(begin, begin + bytes.size()), u"QuorLaunch" });
}

// The targets the vault holds for the secret, in part order.
QList<int> partsOf(MemoryVault &vault, const QString &name)
{
    QList<int> parts;
    // Probes each number and not just up to the stored count, so gaps and leftovers show: with
    // only part 2 left the result is { 2 }. The longest value here, 9000 bytes, uses parts 0 to 4,
    // well inside the range.
    for (int part = 0; part < 64; ++part) {
        if (vault.contains(target(name, part)))
            parts << part;
    }
    return parts;
}

// One byte per character in UTF-8, so the length is also the byte count. The repeating alphabet
// does not line up with the part size: 2400 % 26 is 8, so the second part starts with 'i' and
// swapped or repeated parts change the joined text.
QString asciiOfLength(qsizetype length)
{
    QString text(length, u'a');
    for (qsizetype i = 0; i < length; ++i)
        text[i] = QChar(u'a' + char16_t(i % 26));
    return text;
}

} // namespace

// Qt Test runs the private slots in order of declaration, and a slot ending in _data supplies the
// rows for the slot it is named after. A failed QVERIFY or QCOMPARE returns from the slot at once,
// so later lines may rely on what earlier ones checked.
class TestCredentialStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void targetName_data();
    void targetName();
    void layout_data();
    void layout();
    void nonAsciiSurvivesSplitting_data();
    void nonAsciiSurvivesSplitting();
    void shorterValueLeavesNoStaleParts();
    void countPart_data();
    void countPart();
    void missingDataPartFailsWhole();
    void unreadableCountFails();
    void kthWriteFailureLeavesNothing_data();
    void kthWriteFailureLeavesNothing();
    void otherSecretsUntouched();
    void deleteAbsentDoesNothing();
    void damagedCountDoesNotMeanEndlessDeletes();
    void partFunctions();
    void realSecretService();
};

void TestCredentialStore::initTestCase()
{
    // Redirects the writable standard paths to test locations before any test runs, so code that
    // asks for them does not get the user's own directories.
    QStandardPaths::setTestModeEnabled(true);
}

void TestCredentialStore::targetName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("part");
    QTest::addColumn<QString>("expected");
    QTest::addRow("count part") << QStringLiteral("refresh-token") << 0
                                << QStringLiteral("QuorLaunch/refresh-token/0");
    QTest::addRow("data part") << QStringLiteral("refresh-token") << 1
                               << QStringLiteral("QuorLaunch/refresh-token/1");
    QTest::addRow("two digits") << QStringLiteral("account-id") << 12
                                << QStringLiteral("QuorLaunch/account-id/12");
    // The name must not be treated as a format. Filling "QuorLaunch/%1/%2" with chained arg()
    // calls would put the part into the name's own %1 and give "QuorLaunch/a%2b3/%2".
    QTest::addRow("percent in the name")
        << QStringLiteral("a%2b%1") << 3 << QStringLiteral("QuorLaunch/a%2b%1/3");
    QTest::addRow("non-ASCII name")
        << QStringLiteral("J\u00f6rg") << 0 << QStringLiteral("QuorLaunch/J\u00f6rg/0");
}

void TestCredentialStore::targetName()
{
    QFETCH(QString, name);
    QFETCH(int, part);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdU16String(ql::credentialTargetName(name, part)), expected);
}

void TestCredentialStore::layout_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<int>>("partSizes");
    // An empty value still gets one data part, of zero bytes, and so a count of 1.
    QTest::addRow("empty value") << 0 << QList<int> { 0 };
    QTest::addRow("one byte") << 1 << QList<int> { 1 };
    QTest::addRow("2399 bytes") << 2399 << QList<int> { 2399 };
    // A value that fills the part exactly must not be followed by an empty second part; one byte
    // more starts a new one.
    QTest::addRow("exactly 2400 bytes") << 2400 << QList<int> { 2400 };
    QTest::addRow("2401 bytes") << 2401 << QList<int> { 2400, 1 };
    QTest::addRow("4800 bytes") << 4800 << QList<int> { 2400, 2400 };
    QTest::addRow("4801 bytes") << 4801 << QList<int> { 2400, 2400, 1 };
}

void TestCredentialStore::layout()
{
    QFETCH(int, length);
    QFETCH(QList<int>, partSizes);
    MemoryVault vault;
    const QString value = asciiOfLength(length);
    QVERIFY(ql::writeSecret(vault, QStringLiteral("refresh-token"), value));
    // The count covers data parts only, not itself: 4801 bytes are stored with the count "3" but
    // occupy four targets.
    QCOMPARE(blobOf(vault, QStringLiteral("refresh-token"), 0),
             QByteArray::number(partSizes.size()));
    QList<int> expectedParts { 0 };
    QByteArray joined;
    for (int i = 0; i < partSizes.size(); ++i) {
        const QByteArray part = blobOf(vault, QStringLiteral("refresh-token"), i + 1);
        QCOMPARE(part.size(), partSizes.at(i));
        joined += part;
        expectedParts << i + 1;
    }
    QCOMPARE(joined, value.toUtf8());
    QCOMPARE(partsOf(vault, QStringLiteral("refresh-token")), expectedParts);
    // The loop above has already found part 1 in every row, so the result of read() can be
    // dereferenced.
    QVERIFY(vault.read(target(QStringLiteral("refresh-token"), 1))->userName == u"QuorLaunch");
    QString read = QStringLiteral("unchanged");
    QVERIFY(ql::readSecret(vault, QStringLiteral("refresh-token"), read));
    QCOMPARE(read, value);
    // QCOMPARE treats a null and an empty QString as equal, so this separate check is what
    // requires a stored empty value to come back non-null.
    QVERIFY(!read.isNull());
}

void TestCredentialStore::nonAsciiSurvivesSplitting_data()
{
    QTest::addColumn<QString>("value");
    // Characters of two, three and four bytes that straddle the 2400-byte boundary.
    QTest::addRow("two-byte character split")
        << asciiOfLength(2399) + QStringLiteral("\u00e9 tail");
    // The character takes bytes 2399 to 2401, so two of them end part 1 and the third starts part
    // 2. Decoding each part alone would damage it; the bytes have to be joined first.
    QTest::addRow("three-byte character split")
        << asciiOfLength(2398) + QStringLiteral("\u4e2d\u6587");
    QTest::addRow("four-byte character split")
        << asciiOfLength(2397) + QStringLiteral("\U0001F600!");
    // Sizes are in bytes, not characters: 3000 two-byte characters make 6000 bytes, cut into 2400,
    // 2400 and 1200. Here both cuts fall between characters.
    QTest::addRow("all non-ASCII") << QString(3000, QChar(0x00fc));
}

void TestCredentialStore::nonAsciiSurvivesSplitting()
{
    QFETCH(QString, value);
    MemoryVault vault;
    QVERIFY(ql::writeSecret(vault, QStringLiteral("s"), value));
    // The count part plus at least two data parts, which proves that the value really was split.
    QVERIFY(partsOf(vault, QStringLiteral("s")).size() >= 3);
    QString read;
    QVERIFY(ql::readSecret(vault, QStringLiteral("s"), read));
    QCOMPARE(read, value);
}

void TestCredentialStore::shorterValueLeavesNoStaleParts()
{
    MemoryVault vault;
    QVERIFY(ql::writeSecret(vault, QStringLiteral("refresh-token"), asciiOfLength(7000)));
    // 7000 bytes make data parts of 2400, 2400 and 2200. The short value needs only part 1, so the
    // overwrite has to remove parts 2 and 3 as well.
    QCOMPARE(partsOf(vault, QStringLiteral("refresh-token")), (QList<int> { 0, 1, 2, 3 }));
    QVERIFY(ql::writeSecret(vault, QStringLiteral("refresh-token"), QStringLiteral("short")));
    QCOMPARE(partsOf(vault, QStringLiteral("refresh-token")), (QList<int> { 0, 1 }));
    QString read;
    QVERIFY(ql::readSecret(vault, QStringLiteral("refresh-token"), read));
    QCOMPARE(read, QStringLiteral("short"));
}

void TestCredentialStore::countPart_data()
{
    QTest::addColumn<QByteArray>("count");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QList<int>>("leftAfterDelete");
    // Data parts 1 and 2 are stored ("ab" and "cd") beside each count.
    QTest::addRow("not a number") << QByteArray("abc") << true << QString() << QList<int> { 1, 2 };
    // A count that is present but not a positive number reads successfully as an empty value.
    // Deleting then removes only the count part, as nothing says how many data parts belong to it.
    QTest::addRow("empty count") << QByteArray() << true << QString() << QList<int> { 1, 2 };
    QTest::addRow("zero") << QByteArray("0") << true << QString() << QList<int> { 1, 2 };
    QTest::addRow("negative") << QByteArray("-2") << true << QString() << QList<int> { 1, 2 };
    QTest::addRow("one") << QByteArray("1") << true << QStringLiteral("ab") << QList<int> { 2 };
    QTest::addRow("two") << QByteArray("2") << true << QStringLiteral("abcd") << QList<int> {};
    // Part 3 is missing, so the read fails as a whole, yet the delete still clears the parts that
    // do exist.
    QTest::addRow("more than stored") << QByteArray("3") << false << QString() << QList<int> {};
}

void TestCredentialStore::countPart()
{
    QFETCH(QByteArray, count);
    QFETCH(bool, readable);
    QFETCH(QString, value);
    QFETCH(QList<int>, leftAfterDelete);
    MemoryVault vault;
    putPart(vault, QStringLiteral("s"), 0, count);
    putPart(vault, QStringLiteral("s"), 1, "ab");
    putPart(vault, QStringLiteral("s"), 2, "cd");
    QString read = QStringLiteral("unchanged");
    QCOMPARE(ql::readSecret(vault, QStringLiteral("s"), read), readable);
    QCOMPARE(read, readable ? value : QStringLiteral("unchanged"));
    ql::deleteSecret(vault, QStringLiteral("s"));
    QCOMPARE(partsOf(vault, QStringLiteral("s")), leftAfterDelete);
}

void TestCredentialStore::missingDataPartFailsWhole()
{
    MemoryVault vault;
    QVERIFY(ql::writeSecret(vault, QStringLiteral("s"), asciiOfLength(6000)));
    // Takes the middle one of three data parts. The read must fail instead of joining the 2400 and
    // 1200 bytes that remain.
    QVERIFY(vault.remove(target(QStringLiteral("s"), 2)));
    QString read = QStringLiteral("unchanged");
    QVERIFY(!ql::readSecret(vault, QStringLiteral("s"), read));
    QCOMPARE(read, QStringLiteral("unchanged"));
}

void TestCredentialStore::unreadableCountFails()
{
    MemoryVault vault;
    QString read = QStringLiteral("unchanged");
    QVERIFY(!ql::readSecret(vault, QStringLiteral("absent"), read));
    QCOMPARE(read, QStringLiteral("unchanged"));
    QVERIFY(ql::writeSecret(vault, QStringLiteral("s"), QStringLiteral("value")));
    // The parts are still stored but cannot be read. This must be reported as a failure, unlike a
    // readable but malformed count, which gives an empty value.
    vault.failAllReads(true);
    QVERIFY(!ql::readSecret(vault, QStringLiteral("s"), read));
    QCOMPARE(read, QStringLiteral("unchanged"));
}

void TestCredentialStore::kthWriteFailureLeavesNothing_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("k");
    // 5000 bytes: the count part and three data parts, four writes in all.
    for (int k = 1; k <= 4; ++k)
        QTest::addRow("write %d of 4 fails", k) << 5000 << k;
    // An empty value takes two writes, the count and one empty data part, so k may be 1 or 2. A
    // larger k would never be reached and the write would succeed.
    QTest::addRow("count of an empty value fails") << 0 << 1;
    QTest::addRow("only data part of an empty value fails") << 0 << 2;
}

void TestCredentialStore::kthWriteFailureLeavesNothing()
{
    QFETCH(int, length);
    QFETCH(int, k);
    MemoryVault vault;
    // An older, longer value is there first; it goes too.
    QVERIFY(ql::writeSecret(vault, QStringLiteral("refresh-token"), asciiOfLength(9000)));
    // k has to count from this call, as the older value has already used five writes. The failure
    // must also be spent after one use, because the write at the end is expected to succeed.
    vault.failWrite(k);
    QVERIFY(!ql::writeSecret(vault, QStringLiteral("refresh-token"),
                             asciiOfLength(length).replace(u'a', u'z')));
    QCOMPARE(partsOf(vault, QStringLiteral("refresh-token")), QList<int>());
    // partsOf() looks only at one name and a limited range of numbers; the total size shows that
    // nothing is left under any target.
    QCOMPARE(vault.size(), std::size_t(0));
    QString read = QStringLiteral("unchanged");
    QVERIFY(!ql::readSecret(vault, QStringLiteral("refresh-token"), read));
    QCOMPARE(read, QStringLiteral("unchanged"));
    // The next write works again.
    QVERIFY(ql::writeSecret(vault, QStringLiteral("refresh-token"), QStringLiteral("next")));
    QVERIFY(ql::readSecret(vault, QStringLiteral("refresh-token"), read));
    QCOMPARE(read, QStringLiteral("next"));
}

void TestCredentialStore::otherSecretsUntouched()
{
    MemoryVault vault;
    QVERIFY(ql::writeSecret(vault, QStringLiteral("account-id"), QStringLiteral("42")));
    QVERIFY(ql::writeSecret(vault, QStringLiteral("refresh-token"), asciiOfLength(3000)));
    // The second of three writes fails, so the store cleans up after itself. Neither that nor the
    // delete below may reach the parts of another name.
    vault.failWrite(2);
    QVERIFY(!ql::writeSecret(vault, QStringLiteral("refresh-token"), asciiOfLength(3000)));
    ql::deleteSecret(vault, QStringLiteral("refresh-token"));
    QString read;
    QVERIFY(ql::readSecret(vault, QStringLiteral("account-id"), read));
    QCOMPARE(read, QStringLiteral("42"));
    QCOMPARE(partsOf(vault, QStringLiteral("account-id")), (QList<int> { 0, 1 }));
}

void TestCredentialStore::deleteAbsentDoesNothing()
{
    MemoryVault vault;
    putPart(vault, QStringLiteral("other"), 0, "1");
    ql::deleteSecret(vault, QStringLiteral("absent"));
    QCOMPARE(vault.writeCount(), 0);
    QCOMPARE(vault.size(), std::size_t(1));
    // Allows one attempt on the count part, but no search through further part numbers.
    QVERIFY(vault.removeCount() <= 1);
}

void TestCredentialStore::damagedCountDoesNotMeanEndlessDeletes()
{
    MemoryVault vault;
    // The count claims far more parts than exist. A delete that simply looped up to it would make
    // billions of calls, so it has to stop once parts run out.
    putPart(vault, QStringLiteral("s"), 0, "2147483647");
    putPart(vault, QStringLiteral("s"), 1, "ab");
    putPart(vault, QStringLiteral("s"), 2, "cd");
    QString read = QStringLiteral("unchanged");
    QVERIFY(!ql::readSecret(vault, QStringLiteral("s"), read));
    QCOMPARE(read, QStringLiteral("unchanged"));
    // Clears the counters so that the limit below measures the delete alone.
    vault.resetCounts();
    ql::deleteSecret(vault, QStringLiteral("s"));
    QCOMPARE(partsOf(vault, QStringLiteral("s")), QList<int>());
    // Three parts are stored, which leaves room for one further remove that finds nothing.
    QVERIFY2(vault.removeCount() <= 4, qPrintable(QString::number(vault.removeCount())));
    // Writing over such a damaged secret works and leaves only the new parts.
    putPart(vault, QStringLiteral("s"), 0, "2147483647");
    putPart(vault, QStringLiteral("s"), 1, "ab");
    QVERIFY(ql::writeSecret(vault, QStringLiteral("s"), QStringLiteral("new")));
    QVERIFY(ql::readSecret(vault, QStringLiteral("s"), read));
    QCOMPARE(read, QStringLiteral("new"));
}

void TestCredentialStore::partFunctions()
{
    MemoryVault vault;
    // The explicit length keeps the leading zero byte, which would otherwise end the string. Parts
    // are raw bytes and need not be valid UTF-8.
    const QByteArray binary("\0\x01\xff text", 8);
    // Part 5 is written with no count and no lower parts: these functions handle a single part and
    // know nothing of the layout.
    QVERIFY(ql::writeSecretPart(vault, QStringLiteral("p"), 5, binary));
    QByteArray out = "unchanged";
    QVERIFY(ql::readSecretPart(vault, QStringLiteral("p"), 5, out));
    QCOMPARE(out, binary);
    QVERIFY(vault.read(target(QStringLiteral("p"), 5))->userName == u"QuorLaunch");
    out = "unchanged";
    QVERIFY(!ql::readSecretPart(vault, QStringLiteral("p"), 6, out));
    QCOMPARE(out, QByteArray("unchanged"));
    // The vault's own limit shows as a refused write.
    QVERIFY(!ql::writeSecretPart(vault, QStringLiteral("p"), 7, QByteArray(2561, 'x')));
    // Accepted although it is over 2400 bytes, since the split size applies to writeSecret and not
    // to single parts.
    QVERIFY(ql::writeSecretPart(vault, QStringLiteral("p"), 7, QByteArray(2560, 'x')));
}

void TestCredentialStore::realSecretService()
{
    if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("no session bus: run inside the test script's private session");
    const auto vault = ql::platform::createSystemCredentialVault();
    // A fresh name for each run keeps the test away from entries that the service already holds.
    const QString name
        = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // 2399 + 2 + 3 + 4 + 2500 bytes make 4908, so there are three data parts, and the first
    // non-ASCII character straddles the first cut.
    const QString value
        = asciiOfLength(2399) + QStringLiteral("\u00e9\u4e2d\U0001F600") + asciiOfLength(2500);
    QVERIFY(ql::writeSecret(*vault, name, value));
    QString read;
    QVERIFY(ql::readSecret(*vault, name, read));
    QCOMPARE(read, value);
    QVERIFY(ql::writeSecret(*vault, name, QString()));
    QVERIFY(ql::readSecret(*vault, name, read));
    QCOMPARE(read, QString());
    QByteArray part;
    // The empty value keeps only the count and part 1, so part 2 of the longer value must be gone
    // from the real service too.
    QVERIFY(!ql::readSecretPart(*vault, name, 2, part));
    ql::deleteSecret(*vault, name);
    QVERIFY(!ql::readSecret(*vault, name, read));
    QVERIFY(!ql::readSecretPart(*vault, name, 1, part));
}

// Runs under a QCoreApplication, so no display is needed. The moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestCredentialStore)
#include "tst_credentialstore.moc"
