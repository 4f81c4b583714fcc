/*
 * Tests how a text list of public keys becomes a ring and how that ring judges a detached
 * signature. initTestCase() makes two fresh key pairs, and the verify tests sign with the first
 * one and hand in the result as Base64. The parse tests need no real keys, since parsing looks at
 * the form and the length alone. Every refusal has the same shape: a bad entry is missing from the
 * ring, and a bad signature gives false.
 */
#include "core/trustkeys.h"
#include "devservice/signingkey.h"

#include <QStandardPaths>
#include <QTest>

using ql::TrustKeyRing;

class TestTrustKeys : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void repeatedIdKeepsLast();
    void idIsNotTrimmed();
    void verify_data();
    void verify();
    void verifyExactBytes();

private:
    // Set once in initTestCase() and only read afterwards. m_keyA is the public half of m_signer;
    // m_keyB comes from another pair, so nothing signed here verifies with it.
    QByteArray m_keyA;
    QByteArray m_keyB;
    ql::dev::SigningKey m_signer;
};

static QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// QTest runs this before the other slots and their data functions, so verify_data() can already
// use the keys. They are new on each run, so no row may depend on their bytes.
void TestTrustKeys::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    m_signer = ql::dev::SigningKey::generate();
    QVERIFY(m_signer.isValid());
    m_keyA = m_signer.publicKey();
    m_keyB = ql::dev::SigningKey::generate().publicKey();
    // The parser keeps keys of exactly 32 bytes. Checking the length first makes a wrong one fail
    // here and not as a puzzling refusal in verify().
    QCOMPARE(m_keyA.size(), 32);
}

// An entry is an id, a colon and a Base64 key, and entries are separated by semicolons. The ids
// column holds those that survive, in sorted order.
void TestTrustKeys::parse_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("ids");

    // The same key serves all the good entries, so parse() can check the value without a column
    // for it.
    const QString a = b64(QByteArray(32, 'a'));
    QTest::addRow("empty list") << QString() << QStringList();
    QTest::addRow("one entry") << QStringLiteral("ql1:") + a << QStringList { "ql1" };
    QTest::addRow("two entries") << QStringLiteral("k1:%1;k2:%1").arg(a)
                                 << QStringList { "k1", "k2" };
    QTest::addRow("empty entries skipped")
        << QStringLiteral(";;k1:%1;;;k2:%1;").arg(a) << QStringList { "k1", "k2" };
    QTest::addRow("entry starting with colon")
        << QStringLiteral(":%1;k2:%1").arg(a) << QStringList { "k2" };
    // The id runs straight into the key text, so there is no place to split; the entry is dropped
    // and k2 after it still counts.
    QTest::addRow("entry without colon")
        << QStringLiteral("k1%1;k2:%1").arg(a) << QStringList { "k2" };
    // One byte short here and one too many in the next row: the length has to be exactly 32, and
    // nothing is padded or cut.
    QTest::addRow("key of 31 bytes")
        << QStringLiteral("k1:") + b64(QByteArray(31, 'x')) << QStringList();
    QTest::addRow("key of 33 bytes")
        << QStringLiteral("k1:") + b64(QByteArray(33, 'x')) << QStringList();
    QTest::addRow("empty key") << QStringLiteral("k1:") << QStringList();
    // Keys may have been pasted from elsewhere: the spaces, tab and line break are ignored and the
    // closing "=" may be missing.
    QTest::addRow("white space and no padding inside key")
        << QStringLiteral("k1: %1 \n")
               .arg(a.left(20) + QStringLiteral("\t") + a.mid(20).remove('='))
        << QStringList { "k1" };
    // The entry is split at its first colon. The second one belongs to the key text, where
    // decoding passes over it.
    QTest::addRow("colon inside key text")
        << QStringLiteral("k1:%1:").arg(a) << QStringList { "k1" };
}

void TestTrustKeys::parse()
{
    QFETCH(QString, list);
    QFETCH(QStringList, ids);
    const TrustKeyRing ring = ql::parseTrustKeys(list);
    QStringList got = ring.keys();
    // Sorted so that the rows do not depend on the order in which the ring returns its ids.
    got.sort();
    QCOMPARE(got, ids);
    for (const QByteArray &key : ring)
        QCOMPARE(key, QByteArray(32, 'a'));
}

// Both entries are valid, so the later one replaces the earlier and the ring holds a single key.
void TestTrustKeys::repeatedIdKeepsLast()
{
    const TrustKeyRing ring
        = ql::parseTrustKeys(QStringLiteral("k:%1;k:%2").arg(b64(m_keyA), b64(m_keyB)));
    QCOMPARE(ring.size(), 1);
    QCOMPARE(ring.value(QStringLiteral("k")), m_keyB);
}

// White space is dropped from the key text but kept in the id, so " k " and "k" are different ids.
void TestTrustKeys::idIsNotTrimmed()
{
    const TrustKeyRing ring = ql::parseTrustKeys(QStringLiteral(" k :%1").arg(b64(m_keyA)));
    QVERIFY(ring.contains(QStringLiteral(" k ")));
    QVERIFY(!ring.contains(QStringLiteral("k")));
}

void TestTrustKeys::verify_data()
{
    QTest::addColumn<QString>("ringText");
    QTest::addColumn<QString>("keyId");
    QTest::addColumn<int>(
        "signatureForm"); // 0 valid, 1 63 bytes, 2 65 bytes, 3 flipped, 4 other message
    QTest::addColumn<bool>("expected");

    const QString a = b64(m_keyA);
    const QString b = b64(m_keyB);
    QTest::addRow("valid") << "ql1:" + a << "ql1" << 0 << true;
    // The key is picked by its id and not by position; the first one in this ring would not
    // verify.
    QTest::addRow("valid among several keys")
        << QStringLiteral("x:%1;ql1:%2").arg(b, a) << "ql1" << 0 << true;
    QTest::addRow("empty ring") << QString() << "ql1" << 0 << false;
    QTest::addRow("unknown key id") << "ql1:" + a << "ql2" << 0 << false;
    QTest::addRow("key id differs in case") << "ql1:" + a << "QL1" << 0 << false;
    // The id is found but belongs to the other pair, so the refusal has to come from the signature
    // check itself.
    QTest::addRow("other key under that id") << "ql1:" + b << "ql1" << 0 << false;
    QTest::addRow("signature of 63 bytes") << "ql1:" + a << "ql1" << 1 << false;
    QTest::addRow("signature of 65 bytes") << "ql1:" + a << "ql1" << 2 << false;
    QTest::addRow("flipped signature bit") << "ql1:" + a << "ql1" << 3 << false;
    QTest::addRow("signature of other message") << "ql1:" + a << "ql1" << 4 << false;
}

void TestTrustKeys::verify()
{
    QFETCH(QString, ringText);
    QFETCH(QString, keyId);
    QFETCH(int, signatureForm);
    QFETCH(bool, expected);

    const QByteArray message("{\"manifestVersion\":1}");
    QByteArray signature = m_signer.sign(signatureForm == 4 ? QByteArray("other") : message);
    // Forms 1 and 2 build on this length: they give 63 and 65 bytes.
    QCOMPARE(signature.size(), 64);
    // The signature is altered after signing. Form 3 flips one bit and keeps the length at 64, so
    // a length check cannot catch it; form 4 is a genuine signature, but of other bytes.
    if (signatureForm == 1)
        signature.chop(1);
    else if (signatureForm == 2)
        signature.append('\0');
    else if (signatureForm == 3)
        signature[10] = char(signature[10] ^ 0x01);
    const TrustKeyRing ring = ql::parseTrustKeys(ringText);
    QCOMPARE(ql::verifyDetachedSignature(ring, message, b64(signature), keyId), expected);
}

void TestTrustKeys::verifyExactBytes()
{
    const TrustKeyRing ring = ql::parseTrustKeys(QStringLiteral("ql1:") + b64(m_keyA));
    // The space after the colon matters: it is the one byte that the re-serialised text below
    // lacks.
    const QByteArray message("{\"a\": 1}");
    const QString signature = b64(m_signer.sign(message));
    QVERIFY(ql::verifyDetachedSignature(ring, message, signature, QStringLiteral("ql1")));
    // The same JSON re-serialised is other bytes and must not pass.
    QVERIFY(!ql::verifyDetachedSignature(ring, QByteArray("{\"a\":1}"), signature,
                                         QStringLiteral("ql1")));
    // Base64 wrapped over lines, as some tools write it, still reads.
    QString wrapped = signature;
    // 64 bytes make 88 characters of Base64, so position 40 puts the line break in the middle of
    // the text.
    wrapped.insert(40, QStringLiteral("\r\n"));
    QVERIFY(ql::verifyDetachedSignature(ring, message, wrapped, QStringLiteral("ql1")));
}

QTEST_GUILESS_MAIN(TestTrustKeys)
#include "tst_trustkeys.moc"
