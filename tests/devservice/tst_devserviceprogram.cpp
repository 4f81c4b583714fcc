/*
 * Runs the built service program as a separate process and judges it from outside, by exit code,
 * standard output, standard error and HTTP answers. Short runs go through a helper that waits for
 * the process to end, while the server tests keep a process alive, wait for its "listening on"
 * line and then talk to it on a port picked beforehand. Every test makes its own temporary data
 * folder, so keys and state never pass from one test to another. A server process is killed and
 * waited for at the end of its use, because it does not stop by itself.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <memory>

namespace {

// The macro has to expand to a string literal holding the path of the executable; the build
// supplies it, not this code.
const QString Program = QStringLiteral(QL_DEVSERVICE_PROGRAM);

// Outcome of one finished process. Exit codes from 0 up come from the program, while negative ones
// are set here: -1 means it did not finish in time or never started, -2 means it crashed. Tests
// that expect a refusal rely on this split.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks until the program ends, for at most 30 seconds. A program that cannot be started never
// emits finished, so that case also runs into the timeout and returns the default Run with exit
// code -1 and empty output.
Run runToEnd(const QStringList &arguments)
{
    QProcess process;
    // The spy has to exist before start(), or a very quick exit could go unrecorded.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(Program, arguments);
    Run run;
    if (!finished.wait(30000)) {
        process.kill();
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash gets its own value and
    // cannot be taken for success.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Lets the system pick an unused loopback port by listening on port 0. The probe closes when the
// function returns, which leaves the number free for the service to bind. Returns 0 if listening
// fails, so callers check for that before using it.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

// Each private slot is one test run by Qt Test, and none depends on what another left behind. A
// slot ending in _data supplies the rows for the test of the same name.
class TestDevServiceProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void printsTheSameTrustKeyEveryTime()
    {
        QTemporaryDir dir;
        // Neither level of this path exists yet, so the first run also shows that the program
        // creates nested folders.
        const QString data = dir.filePath(QStringLiteral("service/data"));
        const Run first = runToEnd(
            { QStringLiteral("--data-dir"), data, QStringLiteral("--print-trust-keys") });
        QCOMPARE(first.exitCode, 0);
        const QByteArray line = first.out.trimmed();
        QVERIFY(first.out.endsWith('\n'));
        // Exactly one line is allowed, so that a script can take the whole output as the key.
        QCOMPARE(first.out.count('\n'), 1);
        QVERIFY(line.startsWith("ql1:"));
        // Four characters of prefix plus the base64 form of 32 bytes: 32 bytes fill 11 groups of
        // three, the last one padded, and 11 * 4 = 44.
        QCOMPARE(line.size(), 4 + 44);
        QCOMPARE(QByteArray::fromBase64(line.mid(4)).size(), 32);

        const QStringList files = QDir(data).entryList(QDir::Files);
        // Printing the key leaves exactly one visible file, which is therefore the key file; its
        // name is not fixed by the test.
        QCOMPARE(files.size(), 1);
        const QString keyFile = QDir(data).filePath(files.first());
        // Only group and other bits are collected here. The mask must give nothing, while the
        // owner's own permissions are left open.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
            | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(keyFile) & others, QFileDevice::Permissions());

        const Run second = runToEnd(
            { QStringLiteral("--data-dir"), data, QStringLiteral("--print-trust-keys") });
        QCOMPARE(second.exitCode, 0);
        // The whole output is compared, so the second run must have read the stored key rather
        // than made a new one.
        QCOMPARE(second.out, first.out);

        // Another data folder gets another key pair.
        const Run other
            = runToEnd({ QStringLiteral("--data-dir"), dir.filePath(QStringLiteral("other")),
                         QStringLiteral("--print-trust-keys") });
        QCOMPARE(other.exitCode, 0);
        QVERIFY(other.out != first.out);
    }

    void refusesBadCommandLines_data()
    {
        // "@" stands for the data folder. The rows are built before the test creates its temporary
        // folder, so the real path can only be filled in later.
        QTest::addColumn<QStringList>("arguments");
        QTest::addRow("no data folder") << QStringList { QStringLiteral("--print-trust-keys") };
        // To the system port 0 means "any free port", so it would bind without error; the program
        // has to turn it down itself.
        QTest::addRow("port zero")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("--port"), QStringLiteral("0") };
        // The largest port is 65535. Cut to 16 bits, 70000 would become 4464 and look valid, so
        // the range must be checked before narrowing.
        QTest::addRow("port too large")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("--port"), QStringLiteral("70000") };
        QTest::addRow("port not a number")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("--port"), QStringLiteral("http") };
        QTest::addRow("stray argument")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("extra") };
        QTest::addRow("hub items neither first nor newer")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("--hub-items"), QStringLiteral("latest") };
        // The three rows for this option cover a value below the range, one above it and one that
        // is no number.
        QTest::addRow("large game of no size")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("--large-game"), QStringLiteral("0") };
        QTest::addRow("large game too large")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("--large-game"), QStringLiteral("9") };
        QTest::addRow("large game not a number")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("--large-game"), QStringLiteral("big") };
        QTest::addRow("unknown option")
            << QStringList { QStringLiteral("--data-dir"), QStringLiteral("@"),
                             QStringLiteral("--no-such-option") };
    }

    void refusesBadCommandLines()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir dir;
        // Changes the fetched copy in place. The row without "@" passes through unchanged and so
        // still lacks a data folder.
        arguments.replaceInStrings(QStringLiteral("@"), dir.filePath(QStringLiteral("data")));
        const Run run = runToEnd(arguments);
        // Greater than zero, not merely different from zero: a hang (-1) or a crash (-2) must not
        // count as a refusal.
        QVERIFY(run.exitCode > 0);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!run.err.isEmpty());
    }

    // A key file that cannot be read must stop the program, not lead to a fresh key, since a
    // silent replacement would change the printed trust key for everyone who already relies on the
    // old one.
    void damagedKeyIsNotReplaced()
    {
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("data"));
        QCOMPARE(
            runToEnd({ QStringLiteral("--data-dir"), data, QStringLiteral("--print-trust-keys") })
                .exitCode,
            0);
        // The first run has just created the file, so first() has an entry to return.
        const QString keyFile = QDir(data).filePath(QDir(data).entryList(QDir::Files).first());
        QFile file(keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("broken");
        // Closing flushes the six bytes to disk before the next process reads them.
        file.close();
        const Run run = runToEnd(
            { QStringLiteral("--data-dir"), data, QStringLiteral("--print-trust-keys") });
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.isEmpty());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The exit code alone would not show an overwrite, so the content is read back as well.
        QCOMPARE(file.readAll(), QByteArray("broken"));
    }

    void dataFolderThatIsAFile()
    {
        QTemporaryDir dir;
        // Opening for writing creates an empty regular file, so the given path exists but cannot
        // serve as a folder.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const Run run = runToEnd({ QStringLiteral("--data-dir"), blocker.fileName(),
                                   QStringLiteral("--print-trust-keys") });
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!run.err.isEmpty());
    }

    void portInUse()
    {
        // Stays in scope, and so keeps listening, for the whole run. If the service managed to
        // start anyway it would not exit, and runToEnd would report -1 instead of the expected 1.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        QTemporaryDir dir;
        const Run run = runToEnd({ QStringLiteral("--data-dir"), dir.path(),
                                   QStringLiteral("--port"), QString::number(taken.serverPort()) });
        QCOMPARE(run.exitCode, 1);
        // The message has to name the port, so the user can tell which one is occupied.
        QVERIFY(run.err.contains(QByteArray::number(taken.serverPort())));
    }

    // The samples and packs start in their first versions; a request (or a start with
    // --hub-items newer) offers newer ones, as a user needs to walk an update by hand.
    void offersNewerHubItems()
    {
        // Folder and port are shared by both service runs below, so the first process must be gone
        // before the second one starts.
        QTemporaryDir dir;
        const quint16 port = freePort();
        QVERIFY(port != 0);
        QNetworkAccessManager nam;
        // Sends one request and waits for it in a local event loop, returning the status and the
        // body. Anything other than "POST" is sent as GET. Without an HTTP answer the status
        // attribute is invalid and becomes 0, which fails the comparison with 200.
        const auto send = [&](const QByteArray &method, const QString &path) {
            QNetworkRequest request(
                QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QStringLiteral("application/json"));
            std::unique_ptr<QNetworkReply> reply(method == "POST" ? nam.post(request, QByteArray())
                                                                  : nam.get(request));
            QSignalSpy finished(reply.get(), &QNetworkReply::finished);
            finished.wait(20000);
            return qMakePair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                             reply->readAll());
        };
        // appId -> version of a catalogue.
        const auto versions = [&](const QString &path) {
            // A body that is not a JSON array leaves the map empty; value() then returns an empty
            // string and the caller's comparison fails. If an appId appeared twice, the later
            // entry would win.
            QMap<qint64, QString> map;
            const QJsonArray entries = QJsonDocument::fromJson(send("GET", path).second).array();
            for (const QJsonValue &value : entries)
                map.insert(value.toObject().value(QStringLiteral("appId")).toInteger(),
                           value.toObject().value(QStringLiteral("version")).toString());
            return map;
        };
        // Starts the service with the common options plus the given ones and returns true once it
        // reports that it listens. The log is connected before the start so that no early line is
        // lost, and it collects pieces, because one line may arrive in several reads.
        const auto start = [&](QProcess &service, QByteArray &log, const QStringList &more) {
            connect(&service, &QProcess::readyReadStandardError, this,
                    [&] { log += service.readAllStandardError(); });
            service.start(Program,
                          QStringList { QStringLiteral("--data-dir"), dir.path(),
                                        QStringLiteral("--port"), QString::number(port) }
                              + more);
            return QTest::qWaitFor([&] { return log.contains("listening on"); }, 30000);
        };

        {
            QProcess service;
            QByteArray log;
            // Started without --hub-items, the service offers the first versions; one POST then
            // moves both catalogues, the pack from 1.0.0 to 1.1.0 and the sample from 2.1 to 2.2,
            // with no restart.
            QVERIFY(start(service, log, {}));
            QCOMPARE(versions(QStringLiteral("/v1/engine/packs")).value(9201),
                     QStringLiteral("1.0.0"));
            QCOMPARE(versions(QStringLiteral("/v1/engine/samples")).value(9101),
                     QStringLiteral("2.1"));
            QCOMPARE(send("POST", QStringLiteral("/dev/hub/newer")).first, 200);
            QCOMPARE(versions(QStringLiteral("/v1/engine/packs")).value(9201),
                     QStringLiteral("1.1.0"));
            QCOMPARE(versions(QStringLiteral("/v1/engine/samples")).value(9101),
                     QStringLiteral("2.2"));
            // The log comes through a pipe separate from the HTTP answer and may arrive after it,
            // hence the retry.
            QTRY_VERIFY(log.contains("POST /dev/hub/newer 200"));
            service.kill();
            // Waiting for the exit frees the port for the next block.
            QVERIFY(service.waitForFinished(10000));
        }
        {
            QProcess service;
            QByteArray log;
            QVERIFY(
                start(service, log, { QStringLiteral("--hub-items"), QStringLiteral("newer") }));
            QCOMPARE(versions(QStringLiteral("/v1/engine/packs")).value(9201),
                     QStringLiteral("1.1.0"));
            QCOMPARE(versions(QStringLiteral("/v1/engine/samples")).value(9102),
                     QStringLiteral("1.1"));
            // The switch works in the other direction too, even when the service was started with
            // the newer items.
            QCOMPARE(send("POST", QStringLiteral("/dev/hub/first")).first, 200);
            QCOMPARE(versions(QStringLiteral("/v1/engine/packs")).value(9201),
                     QStringLiteral("1.0.0"));
            service.kill();
            QVERIFY(service.waitForFinished(10000));
        }
    }

    // Walks the whole authorization code flow with PKCE: fetch the sign-in page, confirm with its
    // ticket, take the code from the redirect, exchange it for tokens. Each step needs a value
    // from the one before, so the order is fixed.
    void servesTheLocalSignIn()
    {
        QTemporaryDir dir;
        const quint16 port = freePort();
        QVERIFY(port != 0);
        QProcess service;
        QByteArray log;
        connect(&service, &QProcess::readyReadStandardError, this,
                [&] { log += service.readAllStandardError(); });
        service.start(Program,
                      { QStringLiteral("--data-dir"), dir.path(), QStringLiteral("--port"),
                        QString::number(port) });
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains("listening on http://127.0.0.1:" + QByteArray::number(port)), 20000);

        // The verifier stays with the test until the token request. Only its SHA-256 hash goes out
        // at first, as unpadded base64url, which makes 43 characters for 32 bytes.
        const QString verifier = QString(50, QLatin1Char('k'));
        const QString challenge = QString::fromLatin1(
            QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        // The test never opens this address; it only checks that the service sends the browser
        // there.
        const QString redirect = QStringLiteral("http://127.0.0.1:45111/auth/callback");
        const QString state = QStringLiteral("state-value-123");
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("client_id"), QStringLiteral("quorlaunch"));
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        // QUrlQuery expects values that are already encoded, so the address is encoded here before
        // it goes in.
        query.addQueryItem(QStringLiteral("redirect_uri"),
                           QString::fromLatin1(QUrl::toPercentEncoding(redirect)));
        query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid"));
        query.addQueryItem(QStringLiteral("code_challenge"), challenge);
        query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        query.addQueryItem(QStringLiteral("state"), state);
        QUrl url(QStringLiteral("http://127.0.0.1:%1/connect/authorize").arg(port));
        url.setQuery(query);

        QNetworkAccessManager nam;
        QNetworkRequest authorizeRequest(url);
        // Qt would otherwise follow redirects by itself. With the manual policy the test sees the
        // status the service really sent.
        authorizeRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                      QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> authorize(nam.get(authorizeRequest));
        QSignalSpy authorized(authorize.get(), &QNetworkReply::finished);
        QVERIFY(authorized.wait(10000));
        // The browser shows the one-click sign-in page of the demo player; the click posts its
        // ticket back and is answered with the redirect to the program.
        QCOMPARE(authorize->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        const QByteArray page = authorize->readAll();
        QVERIFY(page.contains("Local Player"));
        // The allowed characters need no escaping in a form body, so the captured ticket can be
        // posted as it is.
        const QRegularExpressionMatch ticket
            = QRegularExpression(QStringLiteral("name=\"ticket\" value=\"([A-Za-z0-9_-]+)\""))
                  .match(QString::fromUtf8(page));
        QVERIFY(ticket.hasMatch());
        QNetworkRequest confirmRequest(
            QUrl(QStringLiteral("http://127.0.0.1:%1/connect/authorize/confirm").arg(port)));
        confirmRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                                 QStringLiteral("application/x-www-form-urlencoded"));
        // Essential here: following the redirect would request the callback address, and the 302
        // with its Location header would not be seen.
        confirmRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                    QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> confirm(
            nam.post(confirmRequest, "ticket=" + ticket.captured(1).toLatin1() + "&choice=allow"));
        QSignalSpy confirmed(confirm.get(), &QNetworkReply::finished);
        QVERIFY(confirmed.wait(10000));
        QCOMPARE(confirm->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
        const QUrl location = QUrl::fromEncoded(confirm->rawHeader("Location"));
        // The query carries the code, so it is removed before comparing with the plain redirect
        // address.
        QCOMPARE(location.adjusted(QUrl::RemoveQuery), QUrl(redirect));
        const QString code = QUrlQuery(location.query()).queryItemValue(QStringLiteral("code"));
        QVERIFY(!code.isEmpty());

        QNetworkRequest tokenRequest(
            QUrl(QStringLiteral("http://127.0.0.1:%1/connect/token").arg(port)));
        tokenRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                               QStringLiteral("application/x-www-form-urlencoded"));
        // The client id and redirect address repeat those of the first request, and the verifier
        // now lets the service check the earlier challenge. The verifier consists of letters only
        // and needs no encoding.
        const QByteArray body = "grant_type=authorization_code&client_id=quorlaunch&code="
            + QUrl::toPercentEncoding(code) + "&redirect_uri=" + QUrl::toPercentEncoding(redirect)
            + "&code_verifier=" + verifier.toLatin1();
        std::unique_ptr<QNetworkReply> tokenReply(nam.post(tokenRequest, body));
        QSignalSpy tokened(tokenReply.get(), &QNetworkReply::finished);
        QVERIFY(tokened.wait(10000));
        QCOMPARE(tokenReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        const QJsonObject answer = QJsonDocument::fromJson(tokenReply->readAll()).object();
        const QString idToken = answer.value(QStringLiteral("id_token")).toString();
        // An ID token has three parts joined by dots, and the middle one holds the claims. If
        // there is no second part, value(1) gives an empty string, the object stays empty and the
        // name check fails.
        const QJsonObject claims
            = QJsonDocument::fromJson(
                  QByteArray::fromBase64(idToken.split(QLatin1Char('.')).value(1).toLatin1(),
                                         QByteArray::Base64UrlEncoding))
                  .object();
        QCOMPARE(claims.value(QStringLiteral("name")).toString(), QStringLiteral("Local Player"));
        QVERIFY(!claims.value(QStringLiteral("sub")).toString().isEmpty());

        // This request was the last one, so once its line has arrived the two earlier ones can be
        // checked without waiting. The status directly follows the path in each line, which shows
        // that the query is left out.
        QTRY_VERIFY(log.contains("POST /connect/token 200"));
        QVERIFY(log.contains("GET /connect/authorize 200"));
        QVERIFY(log.contains("POST /connect/authorize/confirm 302"));
        // The log names requests but never carries what would let someone sign in.
        for (const QString &secret : { code, state, challenge, verifier, ticket.captured(1),
                                       answer.value(QStringLiteral("access_token")).toString(),
                                       answer.value(QStringLiteral("refresh_token")).toString() }) {
            // An empty value counts as contained in any log and would look like a leak. This check
            // also proves that the answer held both an access token and a refresh token.
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!log.contains(secret.toLatin1()), qPrintable(secret));
        }
        service.kill();
        QVERIFY(service.waitForFinished(10000));
    }
};

// Runs the tests with a QCoreApplication, which gives the event loop that processes and network
// need, without a display. The moc output is included below because the Q_OBJECT class is defined
// in this source file.
QTEST_GUILESS_MAIN(TestDevServiceProgram)
#include "tst_devserviceprogram.moc"
