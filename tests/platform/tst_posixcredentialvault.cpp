// The system vault against a real Secret Service (the private session bus with an unlocked
// keyring that the test script provides).
#include "platform/credentialvault.h"

#include <QTest>
#include <QUuid>

using ql::platform::Credential;
using ql::platform::CredentialVault;

namespace {

// Byte i is (13 * i + 5) modulo 256, so the blob starts 5, 18, 31 and a shifted or reordered copy
// does not compare equal. Byte 39 is 13 * 39 + 5 = 512, which gives zero, so the longer blobs also
// show that a zero byte does not end the value.
std::vector<std::byte> pattern(std::size_t size)
{
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = std::byte((i * 13 + 5) & 0xFF);
    return bytes;
}

} // namespace

// All tests share one vault and one base target, both made in initTestCase(), and write only to
// that target or to names that begin with it. cleanup() empties the entries after each test, so
// the tests do not depend on their order.
class TestPosixCredentialVault : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void overLimitRefusedAndOldValueKept();
    void newUserNameReplacesTheOldItem();
    void nonAsciiTargetAndUser();
    void refusedNames_data();
    void refusedNames();
    void targetsIgnoreCase();
    void absentTarget();

private:
    // Builds a name below this run's base; without a suffix it is the base itself.
    std::u16string target(const char16_t *suffix = u"") const { return m_base + suffix; }

    std::unique_ptr<CredentialVault> m_vault;
    // Holds a new UUID for each run, which keeps the test's entries apart from those of other runs
    // and from real ones in the same keyring.
    std::u16string m_base;
};

void TestPosixCredentialVault::initTestCase()
{
    // A skip here skips all tests of the class, which they rely on: the vault is created only
    // after this check and would otherwise be null.
    if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("no session bus: run inside the test script's private session");
    m_vault = ql::platform::createSystemCredentialVault();
    m_base
        = (QStringLiteral("QuorLaunchTest/") + QUuid::createUuid().toString(QUuid::WithoutBraces))
              .toStdU16String();
}

// Runs after failed tests too, and after each data row. The list must name each suffix under which
// a test stores something, or the item stays in the keyring. The results are ignored because most
// targets are absent by then.
void TestPosixCredentialVault::cleanup()
{
    for (const char16_t *suffix : { u"", u"/a", u"/\u00e9" })
        m_vault->remove(target(suffix));
}

void TestPosixCredentialVault::roundTrip_data()
{
    QTest::addColumn<int>("size");
    QTest::addRow("empty") << 0;
    QTest::addRow("one byte") << 1;
    QTest::addRow("2400 bytes") << 2400;
    QTest::addRow("2401 bytes") << 2401;
    // The limit is written out as a number, here and as 2561 below, so a changed limit in the
    // vault makes a test fail.
    QTest::addRow("2560 bytes, the limit") << 2560;
}

void TestPosixCredentialVault::roundTrip()
{
    QFETCH(int, size);
    const Credential written { pattern(std::size_t(size)), u"QuorLaunch" };
    QVERIFY(m_vault->write(target(), written));
    const std::optional<Credential> read = m_vault->read(target());
    QVERIFY(read);
    QCOMPARE(read->blob.size(), std::size_t(size));
    QVERIFY(read->blob == written.blob);
    QVERIFY(read->userName == u"QuorLaunch");
    // A removal reports true once; after it the target can be neither read nor removed.
    QVERIFY(m_vault->remove(target()));
    QVERIFY(!m_vault->read(target()));
    QVERIFY(!m_vault->remove(target()));
}

void TestPosixCredentialVault::overLimitRefusedAndOldValueKept()
{
    // First without an earlier value, where the refusal must create nothing; then with one, where
    // the old seven bytes must survive whole.
    QVERIFY(!m_vault->write(target(), { pattern(2561), u"QuorLaunch" }));
    QVERIFY(!m_vault->read(target()));
    QVERIFY(m_vault->write(target(), { pattern(7), u"QuorLaunch" }));
    QVERIFY(!m_vault->write(target(), { pattern(2561), u"QuorLaunch" }));
    QVERIFY(m_vault->read(target())->blob == pattern(7));
}

void TestPosixCredentialVault::newUserNameReplacesTheOldItem()
{
    // Only the target identifies an item. If the user name were part of the key, the second write
    // would add an item beside the first.
    QVERIFY(m_vault->write(target(), { pattern(3), u"first" }));
    QVERIFY(m_vault->write(target(), { pattern(4), u"second" }));
    const std::optional<Credential> read = m_vault->read(target());
    QVERIFY(read);
    QVERIFY(read->userName == u"second");
    QVERIFY(read->blob == pattern(4));
    // One item only: after one delete nothing of the target is left.
    QVERIFY(m_vault->remove(target()));
    QVERIFY(!m_vault->read(target()));
}

void TestPosixCredentialVault::nonAsciiTargetAndUser()
{
    // Letters outside ASCII, in the target as well as in the user name, must come back unchanged.
    QVERIFY(m_vault->write(target(u"/\u00e9"), { pattern(5), u"J\u00f6rg \u4e2d\u6587" }));
    QVERIFY(m_vault->write(target(u"/a"), { pattern(6), u"QuorLaunch" }));
    QVERIFY(m_vault->read(target(u"/\u00e9"))->userName == u"J\u00f6rg \u4e2d\u6587");
    // A target is matched whole, never as a prefix.
    QVERIFY(!m_vault->read(target()));
    // Removing one target must leave its neighbour with the same base alone.
    QVERIFY(m_vault->remove(target(u"/a")));
    QVERIFY(m_vault->read(target(u"/\u00e9"))->blob == pattern(5));
}

void TestPosixCredentialVault::refusedNames_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("user");
    // Needed as a column of its own, because an empty suffix means the base target and not an
    // empty one.
    QTest::addColumn<bool>("emptyTarget");
    QTest::addRow("empty target") << QString() << QStringLiteral("QuorLaunch") << true;
    QTest::addRow("null in target")
        << QStringLiteral("/a").append(QChar(u'\0')) << QStringLiteral("QuorLaunch") << false;
    // D-Bus strings are UTF-8 and hold no null character. A lone surrogate has no UTF-8 form, so
    // such a name must be refused rather than stored in an altered form.
    QTest::addRow("lone surrogate in target")
        << QStringLiteral("/a").append(QChar(0xD800)) << QStringLiteral("QuorLaunch") << false;
    QTest::addRow("user name too long")
        << QString() << QString(int(CredentialVault::maxUserNameLength) + 1, u'u') << false;
    QTest::addRow("null in user name")
        << QString() << QStringLiteral("u").append(QChar(u'\0')) << false;
    QTest::addRow("lone surrogate in user name") << QString() << QString(QChar(0xDC00)) << false;
}

void TestPosixCredentialVault::refusedNames()
{
    QFETCH(QString, suffix);
    QFETCH(QString, user);
    QFETCH(bool, emptyTarget);
    const std::u16string name = emptyTarget ? std::u16string() : target() + suffix.toStdU16String();
    // Refusal has to hold for the whole name: it cannot be read or removed afterwards, and nothing
    // may turn up under the base target either. In the rows with a bad user name the target itself
    // is valid, so these reads show that no item was stored without it.
    QVERIFY(!m_vault->write(name, { pattern(1), user.toStdU16String() }));
    QVERIFY(!m_vault->read(name));
    QVERIFY(!m_vault->read(target()));
    QVERIFY(!m_vault->remove(name));
}

void TestPosixCredentialVault::targetsIgnoreCase()
{
    QVERIFY(m_vault->write(target(u"/a"), { pattern(1), u"QuorLaunch" }));
    // Upper case changes the fixed part, the suffix and the letters of the UUID, so the whole
    // target is compared without case.
    const std::u16string upper
        = QString::fromStdU16String(target(u"/a")).toUpper().toStdU16String();
    QVERIFY(m_vault->write(upper, { pattern(2), u"QuorLaunch" }));
    QVERIFY(m_vault->read(target(u"/a"))->blob == pattern(2));
    QVERIFY(m_vault->remove(target(u"/a")));
    // Gone under both spellings, so the second write replaced the item and did not add another.
    QVERIFY(!m_vault->read(upper));
    // The longest user name Windows takes is kept whole.
    const std::u16string longest(CredentialVault::maxUserNameLength, u'u');
    QVERIFY(m_vault->write(target(u"/a"), { pattern(1), longest }));
    QVERIFY(m_vault->read(target(u"/a"))->userName == longest);
}

void TestPosixCredentialVault::absentTarget()
{
    // Without any earlier write, both calls report absence as an ordinary result.
    QVERIFY(!m_vault->read(target(u"/a")));
    QVERIFY(!m_vault->remove(target(u"/a")));
}

QTEST_GUILESS_MAIN(TestPosixCredentialVault)
#include "tst_posixcredentialvault.moc"
