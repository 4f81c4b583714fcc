// Setup verification: the order of its checks and their reasons, with the platform checks
// replaced; and this system's own checks, which fail closed.
#include "launcher/setupverification.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace ql;

// Each row of checks_data() says what the two replaced checks report, and checks() compares the
// verdict, the reason and the number of calls with it. The remaining slots run the real functions:
// the built-in checks on a file that is no program, the default values, and the start of a
// separate process.
class TestSetupVerification : public QObject
{
    Q_OBJECT

private slots:
    // Test mode moves the QStandardPaths locations to test folders, so no run touches the user's
    // own settings or data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void checks_data();
    void checks();
    void thisSystemFailsClosed();
    void builtInValues();
    void launchDetached_data();
    void launchDetached();
};

void TestSetupVerification::checks_data()
{
    QTest::addColumn<bool>("signatureOk");
    QTest::addColumn<QString>("signatureReason");
    QTest::addColumn<QString>("signer");
    QTest::addColumn<bool>("hasVersionInfo");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("fileVersion");
    QTest::addColumn<QString>("expectedVersion");
    // An empty reason also stands for acceptance: checks() takes the expected verdict from this
    // column.
    QTest::addColumn<QString>("reason");

    const QString good = QStringLiteral("Quorware Test");
    // A three-part expected version matches a file whose fourth part is zero: 0.5.0 accepts
    // 0.5.0.0.
    QTest::addRow("all hold") << true << "" << good << true << "QuorLaunch"
                              << "0.5.0.0"
                              << "0.5.0"
                              << "";
    // When four parts are expected, the fourth counts too.
    QTest::addRow("four parts expected") << true << "" << good << true << "QuorLaunch"
                                         << "0.5.0.3"
                                         << "0.5.0.3"
                                         << "";
    // The signature check's own text must come back unchanged. The signer stays empty because a
    // failed check supplies none.
    QTest::addRow("unsigned") << false << "signature check failed (0x800b0100)"
                              << "" << true << "QuorLaunch"
                              << "0.5.0.0"
                              << "0.5.0"
                              << "signature check failed (0x800b0100)";
    QTest::addRow("no signer") << false << "could not read the signer"
                               << "" << true << "QuorLaunch"
                               << "0.5.0.0"
                               << "0.5.0"
                               << "could not read the signer";
    // The signature itself holds here, so the refusal comes from comparing names, and the reason
    // gives both.
    QTest::addRow("other signer") << true << ""
                                  << "Someone Else" << true << "QuorLaunch"
                                  << "0.5.0.0"
                                  << "0.5.0"
                                  << "signed by Someone Else, not Quorware Test";
    // The signer is compared with case, so a different spelling is a different signer.
    QTest::addRow("signer in other case") << true << ""
                                          << "quorware test" << true << "QuorLaunch"
                                          << "0.5.0.0"
                                          << "0.5.0"
                                          << "signed by quorware test, not Quorware Test";
    QTest::addRow("no version resource") << true << "" << good << false << ""
                                         << ""
                                         << "0.5.0"
                                         << "no version information";
    QTest::addRow("other product") << true << "" << good << true << "QuorEditor"
                                   << "0.5.0.0"
                                   << "0.5.0"
                                   << "this is QuorEditor, not QuorLaunch";
    // Spaces and tabs around the product name are dropped before the comparison; the next row
    // shows that its case still counts.
    QTest::addRow("product name trimmed") << true << "" << good << true << "  QuorLaunch \t"
                                          << "0.5.0.0"
                                          << "0.5.0"
                                          << "";
    QTest::addRow("product in other case") << true << "" << good << true << "quorlaunch"
                                           << "0.5.0.0"
                                           << "0.5.0"
                                           << "this is quorlaunch, not QuorLaunch";
    // With 0.5.0 expected, a fourth part of 7 is a mismatch, even though the file is the newer
    // one. The reason repeats the expected version as it was given, not padded to four parts.
    QTest::addRow("fourth part differs") << true << "" << good << true << "QuorLaunch"
                                         << "0.5.0.7"
                                         << "0.5.0"
                                         << "the file is version 0.5.0.7, not 0.5.0";
    QTest::addRow("older version") << true << "" << good << true << "QuorLaunch"
                                   << "0.4.0.0"
                                   << "0.5.0"
                                   << "the file is version 0.4.0.0, not 0.5.0";
}

void TestSetupVerification::checks()
{
    QFETCH(bool, signatureOk);
    QFETCH(QString, signatureReason);
    QFETCH(QString, signer);
    QFETCH(bool, hasVersionInfo);
    QFETCH(QString, product);
    QFETCH(QString, fileVersion);
    QFETCH(QString, expectedVersion);
    QFETCH(QString, reason);

    int versionCalls = 0;
    SetupChecks checks;
    checks.expectedSigner = QStringLiteral("Quorware Test");
    checks.expectedProductName = QStringLiteral("QuorLaunch");
    QString seenPath;
    // The reason is written only on failure and the signer only on success, so a row cannot pass
    // through an output that belongs to the other outcome. The lambdas capture locals by
    // reference, which holds because verifySetupWith() runs before they go out of scope.
    checks.authenticode = [&](const QString &path, QString *outSigner, QString *outReason) {
        seenPath = path;
        if (!signatureOk) {
            *outReason = signatureReason;
            return false;
        }
        *outSigner = signer;
        return true;
    };
    // The path is not looked at, and both outputs stay empty when there is no version information.
    checks.versionInfo = [&](const QString &, QString *outProduct, QString *outVersion) {
        ++versionCalls;
        if (!hasVersionInfo)
            return false;
        *outProduct = product;
        *outVersion = fileVersion;
        return true;
    };
    // The marker text shows whether the reason was written at all; an empty start value could not
    // tell "left alone" from "cleared".
    QString why = QStringLiteral("untouched");
    const bool ok = verifySetupWith(checks, QStringLiteral("/setups/x.exe"), expectedVersion, &why);
    QCOMPARE(ok, reason.isEmpty());
    // No such file is needed, since both checks are replaced; only the unchanged passing of the
    // path matters.
    QCOMPARE(seenPath, QStringLiteral("/setups/x.exe"));
    QCOMPARE(why, reason.isEmpty() ? QStringLiteral("untouched") : reason);
    // The signature decides first: a file that fails it is not looked into further.
    const bool signatureAccepted = signatureOk && signer == checks.expectedSigner;
    // In the row "other signer" signatureOk is true, yet the expected count is 0, because the
    // signer differs. In "no version resource" the signer is right, so the count is 1 although the
    // call fails.
    QCOMPARE(versionCalls, signatureAccepted ? 1 : 0);
}

// The file has the setup's name and the first two letters of a Windows program but no signature,
// so neither the name nor the start of the content may be enough to pass.
void TestSetupVerification::thisSystemFailsClosed()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("QuorLaunch-0.5.0-Setup.exe"));
    QVERIFY(test::writeFile(path, "MZ not really a program"));
    QString reason;
    // A failed check must leave the signer output as it was.
    QString signer = QStringLiteral("untouched");
    QVERIFY(!verifyAuthenticode(path, &signer, &reason));
    QCOMPARE(reason, QStringLiteral("not signed"));
    QCOMPARE(signer, QStringLiteral("untouched"));
    QString product;
    QString version;
    QVERIFY(!readVersionInfo(path, &product, &version));
    // Cleared first, because the earlier call left the same text here and the comparison below
    // would pass even if verifySetup() wrote nothing.
    reason.clear();
    QVERIFY(!verifySetup(path, QStringLiteral("0.5.0"), &reason));
    QCOMPARE(reason, QStringLiteral("not signed"));
    // The self-update hooks must refuse the same file. Only the verdict is checked, as the reason
    // still holds the earlier text.
    QVERIFY(!defaultSelfUpdateHooks().verify(path, QStringLiteral("0.5.0"), &reason));
}

void TestSetupVerification::builtInValues()
{
    const SetupChecks checks = defaultSetupChecks();
    // Only the presence of a signer is required, so the test does not depend on which name is
    // built in.
    QVERIFY(!checks.expectedSigner.isEmpty());
    QCOMPARE(checks.expectedProductName, QStringLiteral("QuorLaunch"));
    // Both callbacks must be set, or the default verification would have nothing to ask.
    QVERIFY(checks.authenticode);
    QVERIFY(checks.versionInfo);
}

void TestSetupVerification::launchDetached_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addRow("starts") << true;
    QTest::addRow("missing program") << false;
}

void TestSetupVerification::launchDetached()
{
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("args.txt"));
    QString program = dir.filePath(QStringLiteral("setup.sh"));
    // The script ends each argument with a bar, which makes the boundaries visible: an argument
    // split at its space would give "A|B|" instead of "A B|". In the other row the script is not
    // written, so the path names nothing.
    if (exists)
        test::writeScript(program, "printf '%s|' \"$@\" > '" + out.toUtf8() + "'\n");
    const QStringList arguments { QStringLiteral("/VERYSILENT"),
                                  QStringLiteral("/STATE=C:\\Users\\A B") };
    // The result tells only whether the program could be started, not how it ended.
    QCOMPARE(launchSetupDetached(program, arguments), exists);
    // The started process runs on its own and may write its file after the call has returned, so
    // the content is polled for rather than read once.
    if (exists)
        QTRY_COMPARE(test::readFile(out), QByteArray("/VERYSILENT|/STATE=C:\\Users\\A B|"));
}

QTEST_GUILESS_MAIN(TestSetupVerification)
#include "tst_setupverification.moc"
