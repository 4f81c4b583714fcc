/*
 * Runs a download manager against a local HTTP server that serves sign-in, signed manifests and
 * chunks. The constructor wires the parts over one base URL; a test then calls makeManager(),
 * publishes builds and waits for installs. Results come back through the two signal spies, which
 * waitDone() and lastFailure() read.
 */
#include "tests/support/queuerig.h"

#include "core/credentialstore.h"

#include <QJsonObject>
#include <QTest>

namespace ql::test {

QueueRig::QueueRig()
{
    server.listen();
    signIn = std::make_unique<ql::dev::SignInService>(&server);
    routes = std::make_unique<ql::dev::ManifestRoutes>(&server, signIn.get());
    mirror = std::make_unique<ql::dev::ContentMirror>(&server, QStringLiteral("/cdn"));
    key = ql::dev::SigningKey::generate();
    const QString base = server.baseUrl().toString();
    // The key id ql1 is the one publish() signs with, so the config and the served responses must
    // keep using the same id.
    config = ServiceConfig(base, base, key.trustKeyEntry(QStringLiteral("ql1")), true);
    auth = std::make_unique<ql::Auth>(base, &network, &vault);
    api = std::make_unique<ql::ApiClient>(base, &network, auth.get());
    library = dir.filePath(QStringLiteral("Library"));
    queuePath = dir.filePath(QStringLiteral("state/queue.json"));
}

QueueRig::~QueueRig()
{
    // Users go before what they were given pointers to: the manager has api, api has auth.
    manager.reset();
    api.reset();
    auth.reset();
    routes.reset();
    mirror.reset();
    signIn.reset();
}

bool QueueRig::signInNow()
{
    const QJsonObject tokens = signIn->issueTokens();
    ql::writeSecret(vault, QStringLiteral("refresh-token"),
                    tokens.value(QLatin1String("refresh_token")).toString());
    auth->restoreSession();
    return QTest::qWaitFor([&] { return !auth->accessTokenExpiry().isNull(); }, 5000);
}

ql::DownloadManager *QueueRig::makeManager()
{
    manager = std::make_unique<ql::DownloadManager>(config, api.get(), &settings, queuePath);
    // New spies start at zero, so waitDone() and lastFailure() see only the newest manager's
    // installs; both need a manager made first.
    finished = std::make_unique<QSignalSpy>(manager.get(), &ql::DownloadManager::installFinished);
    failed = std::make_unique<QSignalSpy>(manager.get(), &ql::DownloadManager::installFailed);
    return manager.get();
}

void QueueRig::publish(ql::dev::ManifestRoutes::Family family, const QString &id,
                       ql::dev::ContentBuilder &builder, const QString &label, QStringList baseUrls)
{
    QString error;
    // On failure QVERIFY2 returns from here, so no chunk or response is published.
    QVERIFY2(builder.build(&error), qPrintable(error));
    for (auto it = builder.chunks().cbegin(); it != builder.chunks().cend(); ++it)
        mirror->addChunk(it.key(), it.value());
    if (baseUrls.isEmpty())
        baseUrls = { mirror->baseUrl() };
    routes->setResponse(family, id,
                        builder.signedResponse(key, QStringLiteral("ql1"), label, baseUrls));
}

ql::dev::ContentBuilder QueueRig::smallBuild(qint64 appId, qint64 buildId, quint64 seed)
{
    ql::dev::ContentBuilder b(appId, buildId);
    // 150000 bytes is over two chunks (131072) and 90000 over one, so neither file fits in a
    // single chunk.
    b.setChunkSize(65536);
    b.addGeneratedFile(QStringLiteral("bin/app.exe"), 150000, 0.4, seed);
    b.addGeneratedFile(QStringLiteral("data/pack.bin"), 90000, 0.0, seed + 1);
    b.addLaunch(QStringLiteral("Play"), QStringLiteral("bin/app.exe"));
    return b;
}

std::optional<ql::InstallRecord> QueueRig::record(qint64 appId, const QString &slot) const
{
    return folder().loadInstallRecord(appId, slot);
}

QString QueueRig::lastFailure() const
{
    return failed->isEmpty() ? QString() : failed->last().at(3).toString();
}

// The count runs from makeManager(), not from this call: after one finished install, waiting for a
// second needs count 2, and count 1 returns at once.
bool QueueRig::waitDone(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return finished->count() + failed->count() >= count; }, timeoutMs);
}

} // namespace ql::test
