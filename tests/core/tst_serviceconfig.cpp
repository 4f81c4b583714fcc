/*
 * Checks how ServiceConfig turns its inputs into usable values: base addresses without trailing
 * slashes, a ring of parsed keys, and a yes or no for a download address. The default constructor
 * is compared with the build macros, and the four-argument constructor is given chosen values. The
 * address check depends on the allowHttp flag given at construction, so isAllowedUrl() builds a
 * new config for each row.
 */
#include "core/buildconfig.h"
#include "core/serviceconfig.h"

#include <QStandardPaths>
#include <QTest>

namespace {
// 32 bytes 0x01..0x20 in standard Base64.
const char keyA[] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
} // namespace

class TestServiceConfig : public QObject
{
    Q_OBJECT

private slots:
    // Points QStandardPaths at test locations, so the run stays away from the user's own settings
    // and data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void builtInValues();
    void trailingSlashesRemoved_data();
    void trailingSlashesRemoved();
    void trustKeysParsed();
    void isAllowedUrl_data();
    void isAllowedUrl();
};

void TestServiceConfig::builtInValues()
{
    const ServiceConfig config;
    // The macros may end in slashes while the config keeps none, so the same trimming is done here
    // before comparing.
    QString api = QStringLiteral(QL_BUILTIN_API_BASE);
    while (api.endsWith(QLatin1Char('/')))
        api.chop(1);
    QString auth = QStringLiteral(QL_BUILTIN_AUTH_BASE);
    while (auth.endsWith(QLatin1Char('/')))
        auth.chop(1);
    QCOMPARE(config.apiBase, api);
    QCOMPARE(config.authBase, auth);
    QCOMPARE(config.allowHttp, bool(QL_BUILTIN_ALLOW_HTTP));
    QCOMPARE(config.trustKeys, ql::parseTrustKeys(QStringLiteral(QL_BUILTIN_TRUST_KEYS)));
    // As built, the list holds exactly the key "ql1".
    QCOMPARE(config.trustKeys.keys(), QStringList { QStringLiteral("ql1") });
    // value() gives an empty array for an id that is absent, so the size shows that the key is
    // present and has its full length.
    QCOMPARE(config.trustKeys.value(QStringLiteral("ql1")).size(), 32);
}

void TestServiceConfig::trailingSlashesRemoved_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");

    QTest::addRow("none") << "https://api.example.test"
                          << "https://api.example.test";
    QTest::addRow("one") << "https://api.example.test/"
                         << "https://api.example.test";
    QTest::addRow("two") << "https://api.example.test//"
                         << "https://api.example.test";
    QTest::addRow("path kept") << "https://example.test/api/"
                               << "https://example.test/api";
    // Slashes are cut from the end only; collapsing the double slash before "api" would change the
    // address.
    QTest::addRow("inner slashes kept") << "https://example.test//api"
                                        << "https://example.test//api";
}

void TestServiceConfig::trailingSlashesRemoved()
{
    QFETCH(QString, given);
    QFETCH(QString, expected);
    // Both bases get the same text, so a trim applied to just one of them fails.
    const ServiceConfig config(given, given, QString(), false);
    QCOMPARE(config.apiBase, expected);
    QCOMPARE(config.authBase, expected);
}

void TestServiceConfig::trustKeysParsed()
{
    // One arg() call fills both %1 markers. Of the four entries "broken" has no colon, the third
    // has an empty id and "short" does not decode to 32 bytes, so k1 alone remains. A bad entry is
    // skipped without losing the good one beside it.
    const ServiceConfig config(QStringLiteral("https://a.test"), QStringLiteral("https://b.test"),
                               QStringLiteral("k1:%1;broken;:%1;k2:short").arg(QLatin1String(keyA)),
                               false);
    QCOMPARE(config.trustKeys.keys(), QStringList { QStringLiteral("k1") });
    QByteArray expected;
    for (int i = 1; i <= 32; ++i)
        expected.append(char(i));
    QCOMPARE(config.trustKeys.value(QStringLiteral("k1")), expected);
}

void TestServiceConfig::isAllowedUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowHttp");
    QTest::addColumn<bool>("expected");

    QTest::addRow("https with host") << "https://cdn.example.test/a.bin" << false << true;
    // Schemes compare without regard to case, so the capital spelling counts as https.
    QTest::addRow("https capital scheme") << "HTTPS://cdn.example.test/a.bin" << false << true;
    QTest::addRow("https with port") << "https://cdn.example.test:8443/x" << false << true;
    QTest::addRow("http refused") << "http://cdn.example.test/a.bin" << false << false;
    QTest::addRow("http allowed") << "http://cdn.example.test/a.bin" << true << true;
    // The host would stand between the second and third slash, and here it is empty.
    QTest::addRow("https without host") << "https:///a.bin" << false << false;
    QTest::addRow("https only scheme") << "https:" << false << false;
    QTest::addRow("ftp") << "ftp://cdn.example.test/a.bin" << false << false;
    // The flag adds http and nothing else, so ftp stays refused with it on.
    QTest::addRow("ftp with http allowed") << "ftp://cdn.example.test/a.bin" << true << false;
    QTest::addRow("file") << "file:///C:/setup.exe" << true << false;
    QTest::addRow("not a url") << "not a url" << false << false;
    QTest::addRow("empty") << "" << false << false;
    // Ports end at 65535, so 99999 makes the whole address invalid although scheme and host are
    // fine.
    QTest::addRow("invalid port") << "https://cdn.example.test:99999/" << false << false;
    // There is no scheme or host to judge. The flag is on, so the refusal cannot come from the
    // http rule.
    QTest::addRow("relative") << "/v1/setup.exe" << true << false;
}

void TestServiceConfig::isAllowedUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, allowHttp);
    QFETCH(bool, expected);
    // The hosts here differ from those in the rows, so the accepted rows also show that a download
    // need not come from a service base.
    const ServiceConfig config(QStringLiteral("https://a.test"), QStringLiteral("https://b.test"),
                               QString(), allowHttp);
    QCOMPARE(config.isAllowedUrl(url), expected);
}

QTEST_GUILESS_MAIN(TestServiceConfig)
#include "tst_serviceconfig.moc"
