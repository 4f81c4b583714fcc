/*
 * Checks an Ed25519 key class from key generation through signing to storage on disk, with
 * libsodium as an independent judge of the signatures. Qt Test calls initTestCase first and then
 * runs the test slots, feeding loadErrors once for each row built by loadErrors_data. The tests
 * make their own keys, and those that touch the disk work in their own temporary folder, so none
 * depends on what another left behind.
 */
#include "devservice/signingkey.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sodium.h>

using ql::dev::SigningKey;

class TestSigningKey : public QObject
{
    Q_OBJECT

private slots:
    // Test mode applies to the whole process and points QStandardPaths at separate test locations,
    // which keeps the user's real data folders out of reach.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void signsAndVerifies()
    {
        const SigningKey key = SigningKey::generate();
        QVERIFY(key.isValid());
        QCOMPARE(key.publicKey().size(), 32);
        const QByteArray data("manifest bytes");
        const QByteArray signature = key.sign(data);
        QCOMPARE(signature.size(), 64);
        QVERIFY(key.verify(data, signature));
        // One extra byte, 15 instead of 14, must be enough to break the signature.
        QVERIFY(!key.verify(data + 'x', signature));
        // The signature must check with libsodium and nothing but the public key, as the
        // program does.
        QCOMPARE(crypto_sign_verify_detached(
                     reinterpret_cast<const unsigned char *>(signature.constData()),
                     reinterpret_cast<const unsigned char *>(data.constData()),
                     static_cast<unsigned long long>(data.size()),
                     reinterpret_cast<const unsigned char *>(key.publicKey().constData())),
                 0);
        QVERIFY(SigningKey::generate().publicKey() != key.publicKey());
    }

    void invalidKeyGivesNothing()
    {
        const SigningKey key;
        QVERIFY(!key.isValid());
        QVERIFY(key.sign("x").isEmpty());
        QVERIFY(key.publicKey().isEmpty());
        QVERIFY(key.trustKeyEntry(QStringLiteral("ql1")).isEmpty());
        QTemporaryDir dir;
        QString error;
        // A refused save must report a reason and leave no file, since a leftover would later be
        // loaded as a damaged key.
        QVERIFY(!key.save(dir.filePath(QStringLiteral("k")), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("k"))));
    }

    void trustKeyEntry()
    {
        const SigningKey key = SigningKey::generate();
        const QString entry = key.trustKeyEntry(QStringLiteral("ql1"));
        QVERIFY(entry.startsWith(QLatin1String("ql1:")));
        // The prefix "ql1:" takes 4 characters. The 32 key bytes take 44 in base64: 30 bytes give
        // 40 characters, and the last 2 give 4 more including one padding sign.
        QCOMPARE(entry.size(), 4 + 44);
        QCOMPARE(QByteArray::fromBase64(entry.mid(4).toLatin1()), key.publicKey());
    }

    void savesOwnerOnlyAndLoadsBack()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Neither "deep" nor "er" exists yet, so save has to create the parent folders.
        const QString path = dir.filePath(QStringLiteral("deep/er/signing.key"));
        const SigningKey key = SigningKey::generate();
        QString error;
        QVERIFY2(key.save(path, &error), qPrintable(error));
        const QFileDevice::Permissions permissions = QFile::permissions(path);
        QVERIFY(permissions.testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
            | QFileDevice::ExeOther | QFileDevice::ExeOwner;
        // Masking is needed because Qt may also report the current user's rights as separate
        // ReadUser and WriteUser bits, which would spoil a plain comparison with the owner bits.
        QCOMPARE(permissions & others, QFileDevice::Permissions());
        const SigningKey loaded = SigningKey::load(path, &error);
        QVERIFY2(loaded.isValid(), qPrintable(error));
        QCOMPARE(loaded.publicKey(), key.publicKey());
        // Ed25519 signing is deterministic, so equal signatures show that the secret half survived
        // too, which equal public keys alone would not.
        QCOMPARE(loaded.sign("abc"), key.sign("abc"));
    }

    void loadOrCreateKeepsTheFirstKey()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data/key"));
        QString error;
        const SigningKey first = SigningKey::loadOrCreate(path, &error);
        QVERIFY2(first.isValid(), qPrintable(error));
        QVERIFY(QFile::exists(path));
        // The file now exists, so this call must read it; a newly generated key would have a
        // different public half.
        const SigningKey second = SigningKey::loadOrCreate(path, &error);
        QVERIFY(second.isValid());
        QCOMPARE(second.publicKey(), first.publicKey());
    }

    void loadErrors_data()
    {
        QTest::addColumn<QByteArray>("content");
        // When false, loadErrors writes no file and the content column is ignored.
        QTest::addColumn<bool>("exists");
        QTest::addRow("missing file") << QByteArray() << false;
        QTest::addRow("empty file") << QByteArray() << true;
        QTest::addRow("garbage") << QByteArray("hello world\n") << true;
        // The 128 characters are valid hex for a 64-byte secret key, so what is missing here is
        // the header.
        QTest::addRow("no header") << QByteArray(128, 'a') << true;
        // 126 hex digits decode to 63 bytes, one short of a full secret key.
        QTest::addRow("short key")
            << QByteArray("ql-ed25519-secret-v1\n" + QByteArray(126, 'a')) << true;
        QTest::addRow("not hex") << QByteArray("ql-ed25519-secret-v1\n" + QByteArray(128, 'z'))
                                 << true;
        QTest::addRow("trailing text")
            << QByteArray("ql-ed25519-secret-v1\n" + QByteArray(128, 'a') + "\nextra") << true;
        QTest::addRow("two keys") << QByteArray("ql-ed25519-secret-v1\n" + QByteArray(256, 'a'))
                                  << true;
        // A valid seed with a public half that does not belong to it.
        QTest::addRow("halves do not match")
            << QByteArray("ql-ed25519-secret-v1\n" + QByteArray(64, '1') + QByteArray(64, '2'))
            << true;
    }

    void loadErrors()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("key"));
        if (exists) {
            // The inner scope closes the file, which flushes the content before load reads it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        QString error;
        const SigningKey key = SigningKey::load(path, &error);
        QVERIFY(!key.isValid());
        QVERIFY(!error.isEmpty());
        // loadOrCreate must not replace a damaged key with a new one.
        if (exists) {
            // Skipped for the missing file, where creating a key is the correct result.
            QVERIFY(!SigningKey::loadOrCreate(path).isValid());
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), content);
        }
    }

    void saveIntoUnwritablePlaceFails()
    {
        QTemporaryDir dir;
        // A file where the folder should be.
        QFile blocker(dir.filePath(QStringLiteral("blocker")));
        // Opening for writing creates the empty file. A path below a regular file cannot be
        // created even by root, so this failure does not depend on permissions.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QString error;
        QVERIFY(!SigningKey::generate().save(dir.filePath(QStringLiteral("blocker/key")), &error));
        QVERIFY(!error.isEmpty());
    }
};

// Supplies a main function without a GUI, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSigningKey)
#include "tst_signingkey.moc"
