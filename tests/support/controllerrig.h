#pragma once

#include "devservice/httpserver.h"
#include "devservice/libraryservice.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/prereqmirror.h"
#include "devservice/shopservice.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"
#include "launcher/appcontroller.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

namespace ql::test {

class MemoryVault;
class RecordingDesktop;

// Records what the program asks the system browser to open (http and https), so that no test
// starts a real browser.
class BrowserRecorder : public QObject
{
    Q_OBJECT

public:
    BrowserRecorder();
    ~BrowserRecorder() override;

    QList<QUrl> opened;

public slots:
    void open(const QUrl &url);
};

// The real controller against the local service over loopback: sign-in, the library endpoint,
// the shop, manifests, a content mirror and a prerequisite mirror, with a test clock, a tray
// recorder, recording prerequisite hooks and state in a temporary folder.
struct ControllerRig
{
    explicit ControllerRig(bool allowHttp = true);
    ~ControllerRig();

    // Builds the controller (again, after destroying an earlier one) over the same state folder.
    void createController();
    void destroyController();
    // Restores a session of this account as if it had signed in before; true once the first
    // token refresh has given it an access token and its library has loaded.
    bool signInAs(const QString &account, const QString &name = QStringLiteral("Player"));
    // Installs a game into the library folder as the queue leaves it: its files, saved signed
    // manifest and record; the manifest endpoint and the mirror serve the same build.
    bool installGame(qint64 appId, const QString &title, const QByteArray &script,
                     const QString &args = {}, const QStringList &prerequisites = {},
                     bool withLaunchEntry = true);
    // The saved manifest and record of an installed game.
    QString savedManifestPath(qint64 appId) const;
    QString libraryRoot() const;
    QString statePath(const QString &name) const;
    // "playtime.json" (or another state file) as a JSON object; empty when missing.
    QJsonObject stateObject(const QString &name) const;
    // The seconds of each game in "playtime.json".
    QHash<qint64, qint64> pendingPlaytime() const;

    QTemporaryDir dir;
    QDateTime now;
    dev::HttpServer server;
    dev::SigningKey key;
    std::unique_ptr<dev::SignInService> signIn;
    std::unique_ptr<dev::ManifestRoutes> manifests;
    std::unique_ptr<dev::ContentMirror> mirror;
    std::unique_ptr<dev::PrereqMirror> prereqs;
    std::unique_ptr<dev::LibraryService> library;
    std::unique_ptr<dev::ShopService> shop;
    std::shared_ptr<MemoryVault> vault;
    std::shared_ptr<RecordingDesktop> desktop;
    BrowserRecorder browser;
    bool allowHttp = true;

    QList<std::pair<QString, QString>> trayMessages;
    QStringList prerequisitesAsked; // ids the isInstalled hook was asked about
    QStringList prerequisitesRun; // ids the run hook ran
    QSet<QString> prerequisitesPresent;

    std::unique_ptr<AppController> app;
};

} // namespace ql::test
