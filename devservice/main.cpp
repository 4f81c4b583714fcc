// quorlaunch-devservice: the local stand-in of the launcher's services for local runs.

#include "devservice/enginecatalogue.h"
#include "devservice/enginecatalogues.h"
#include "devservice/enginedemo.h"
#include "devservice/httpserver.h"
#include "devservice/launcherroutes.h"
#include "devservice/learnroutes.h"
#include "devservice/libraryservice.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/prereqmirror.h"
#include "devservice/shopservice.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextStream>
#include <cstdio>

Q_LOGGING_CATEGORY(lcService, "ql.devservice")

namespace {

constexpr quint16 DefaultPort = 47801;
const QString KeyFileName = QStringLiteral("manifest-signing.key");
const QString TrustKeyId = QStringLiteral("ql1");

int fail(const QString &text)
{
    QTextStream(stderr) << "quorlaunch-devservice: " << text << Qt::endl;
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorlaunch-devservice"));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local launcher and sign-in service on 127.0.0.1, for local runs."));
    parser.addHelpOption();
    const QCommandLineOption dataDirOption(
        QStringLiteral("data-dir"),
        QStringLiteral("Folder of the service's own data (its signing key pair is made there)."),
        QStringLiteral("DIR"));
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (default %1).").arg(DefaultPort),
        QStringLiteral("N"), QString::number(DefaultPort));
    const QCommandLineOption printKeysOption(
        QStringLiteral("print-trust-keys"),
        QStringLiteral("Print the trust key entry of the signing key and exit."));
    parser.addOption(dataDirOption);
    parser.addOption(portOption);
    parser.addOption(printKeysOption);
    const QCommandLineOption learnOption(
        QStringLiteral("learn"),
        QStringLiteral("How the learn document answers: good, oversized, failing, stalling or "
                       "redirect (default good)."),
        QStringLiteral("VARIANT"), QStringLiteral("good"));
    parser.addOption(learnOption);
    const QCommandLineOption hubItemsOption(
        QStringLiteral("hub-items"),
        QStringLiteral("Which versions of the engine samples and asset packs to offer at start: "
                       "first or newer (default first). POST /dev/hub/newer or /dev/hub/first "
                       "switches them while the service runs."),
        QStringLiteral("VERSIONS"), QStringLiteral("first"));
    parser.addOption(hubItemsOption);
    const QCommandLineOption largeGameOption(
        QStringLiteral("large-game"),
        QStringLiteral("Also own \"Deep Archive\", a game of about this many GiB (1 to 8), to "
                       "watch a large install. Its chunks are kept in memory: about half of its "
                       "size."),
        QStringLiteral("GIB"));
    parser.addOption(largeGameOption);
    parser.process(app);

    if (!parser.positionalArguments().isEmpty())
        return fail(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    const QString dataDir = parser.value(dataDirOption);
    if (dataDir.isEmpty())
        return fail(QStringLiteral("--data-dir DIR is required"));
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port == 0 || port > 65535)
        return fail(QStringLiteral("--port must be a number from 1 to 65535"));
    const QString hubItems = parser.value(hubItemsOption);
    if (hubItems != QLatin1String("first") && hubItems != QLatin1String("newer"))
        return fail(QStringLiteral("--hub-items must be first or newer"));
    int largeGameGib = 0;
    if (parser.isSet(largeGameOption)) {
        bool ok = false;
        largeGameGib = parser.value(largeGameOption).toInt(&ok);
        if (!ok || largeGameGib < 1 || largeGameGib > 8)
            return fail(QStringLiteral("--large-game must be a number from 1 to 8"));
    }

    if (!QDir().mkpath(dataDir))
        return fail(
            QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(dataDir)));
    QString error;
    const ql::dev::SigningKey key
        = ql::dev::SigningKey::loadOrCreate(QDir(dataDir).filePath(KeyFileName), &error);
    if (!key.isValid())
        return fail(error);

    if (parser.isSet(printKeysOption)) {
        QTextStream(stdout) << key.trustKeyEntry(TrustKeyId) << Qt::endl;
        return 0;
    }

    ql::dev::HttpServer server;
    if (!server.listen(quint16(port), &error))
        return fail(error);
    ql::dev::SignInService signIn(&server);
    // The local run signs in as this one demo player: the browser shows a page with one click
    // to sign in (or to cancel).
    signIn.setAccount({ QStringLiteral("local-player"), QStringLiteral("Local Player"),
                        QStringLiteral("player@localhost") });
    signIn.setSignInPage(true);

    // The launcher service's content side: manifests (behind sign-in), a content mirror with
    // its chunks and prerequisite installers, and the launcher's own release. They start empty
    // (unknown items answer 404, no newer launcher is offered) until builds are published.
    ql::dev::ManifestRoutes manifests(&server, &signIn);
    ql::dev::ContentMirror mirror(&server, QStringLiteral("/cdn"));
    ql::dev::PrereqMirror prerequisites(&server, QStringLiteral("/cdn"));
    ql::dev::LauncherRoutes launcher(&server);
    // The engine's editor lines, each with the editor built for this platform beside this program.
    ql::dev::EngineCatalogue engineLines(&server);
    QString editor = QDir(QCoreApplication::applicationDirPath())
                         .filePath(QStringLiteral("quorengine-editor"));
    if (!QFileInfo(editor).isFile())
        editor += QStringLiteral(".exe");
    if (!ql::dev::publishEngineDemo(engineLines, manifests, mirror, key, TrustKeyId, editor,
                                    &error))
        qCWarning(lcService).noquote() << "engine lines not published:" << error;

    // The engine hub's samples and asset packs with real builds on the mirror, in their first
    // or newer versions (switched by a request, to walk an update by hand), and the engine web
    // site's learn document.
    ql::dev::EngineCatalogues hub(&server, &manifests, &mirror, key, TrustKeyId);
    if (!hub.publishDemoGeneration(hubItems == QLatin1String("newer") ? 2 : 1, &error))
        return fail(error);
    hub.offerVersionSwitch();
    ql::dev::LearnRoutes learn(&server);
    if (!learn.setVariantByName(parser.value(learnOption)))
        return fail(
            QStringLiteral("--learn must be good, oversized, failing, stalling or redirect"));

    // The account's library: one owned game with a small build, so that a local run has
    // something to install and play.
    ql::dev::LibraryService library(&signIn, &manifests, &mirror, key, TrustKeyId);
    if (!ql::dev::ShopService::addStarterGame(library, &error))
        return fail(error);
    if (largeGameGib > 0
        && !ql::dev::ShopService::addLargeGame(library, qint64(largeGameGib) << 30, &error))
        return fail(error);

    // The demo shop: free, paid and subscription games with builds on the mirror, checkouts
    // settled on the service's own payment page, orders, refunds and the subscription. What is
    // claimed or bought joins the library above.
    ql::dev::ShopService shop(&server, &signIn);
    shop.useLibrary(&library);
    shop.setCatalogue(ql::dev::ShopService::demoCatalogue());
    if (!shop.publishBuilds(&manifests, &mirror, key, TrustKeyId, &error))
        return fail(error);

    // One line per request: method, path without the query (queries carry codes and states),
    // and the status; never headers or bodies.
    QObject::connect(&server, &ql::dev::HttpServer::replied,
                     [](const ql::dev::HttpRequest &request, int status) {
                         qCInfo(lcService).noquote()
                             << QString::fromLatin1(request.method)
                             << QString::fromLatin1(request.rawPath())
                             << (status ? QString::number(status) : QStringLiteral("closed"));
                     });
    qCInfo(lcService).noquote() << "listening on" << server.baseUrl().toString();
    return app.exec();
}
