// Play flow and playtime: the checks before a start, missing runtime prerequisites, the start
// itself, and the seconds played, kept per account until the service has taken them.

#include "core/apiclient.h"
#include "core/auth.h"
#include "delivery/installjob.h"
#include "delivery/manifest.h"
#include "launcher/appcontroller.h"
#include "launcher/appcontroller_p.h"
#include "launcher/gamerunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

namespace {

QString playtimeFileName()
{
    return QStringLiteral("playtime.json");
}

// Pending seconds of accounts that are not signed in, by account id.
QString heldPlaytimeFileName()
{
    return QStringLiteral("playtime-held.json");
}

QJsonObject playtimeObject(const QHash<qint64, qint64> &table)
{
    QJsonObject object;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        object.insert(QString::number(it.key()), it.value());
    return object;
}

QHash<qint64, qint64> playtimeTable(const QJsonObject &object)
{
    QHash<qint64, qint64> table;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const qint64 appId = it.key().toLongLong();
        const qint64 seconds = it.value().toInteger();
        if (appId > 0 && seconds > 0)
            table.insert(appId, seconds);
    }
    return table;
}

// Whether the service is done with a report: it took the seconds (2xx) or refused them for
// good. No answer, an expired session, a time-out, throttling and server faults keep them.
enum class PlaytimeOutcome { Taken, Refused, Kept };

PlaytimeOutcome playtimeOutcome(int status)
{
    if (status >= 200 && status <= 299)
        return PlaytimeOutcome::Taken;
    if (status == 400 || status == 404 || status == 422)
        return PlaytimeOutcome::Refused;
    return PlaytimeOutcome::Kept;
}

} // namespace

void AppController::play(qlonglong appId)
{
    const std::optional<ql::InstallRecord> record = installRecord(appId);
    if (!record || !record->installed)
        return;
    // The commit of a running job would replace files the game holds open and leave a build
    // that is half old, half new.
    if (m_core.downloads->activeAppId() == appId && m_core.downloads->activeSlot().isEmpty()
        && m_core.downloads->activeJob()) {
        showNotice(tr("QuorLaunch is working on this game's files. Play it once the download "
                      "has finished."));
        return;
    }
    QString error;
    const std::optional<ql::Manifest> manifest
        = ql::LibraryFolder(record->libraryRoot)
              .loadSavedManifest(appId, m_config.trustKeys, &error, QString());
    if (!manifest || manifest->launch.isEmpty()) {
        showNotice(!error.isEmpty()
                       ? error
                       : tr("This install is damaged. Run Verify files to restore it."));
        return;
    }
    if (m_play.preparing.contains(appId))
        return;

    QStringList unknown;
    for (const QString &id : manifest->prerequisites) {
        if (!ql::findPrerequisite(id))
            unknown.append(id);
    }
    if (!unknown.isEmpty())
        showNotice(tr("This game needs %1, which this version of QuorLaunch cannot install. If "
                      "it does not start, update QuorLaunch.")
                       .arg(unknown.join(QStringLiteral(", "))));

    const QList<ql::PrerequisiteInfo> missing
        = ql::missingPrerequisites(manifest->prerequisites, m_play.prerequisiteHooks);
    if (!missing.isEmpty())
        prepareThenLaunch(appId, missing);
    else
        launch(appId, *record, *manifest);
}

void AppController::prepareThenLaunch(qint64 appId, const QList<ql::PrerequisiteInfo> &missing)
{
    m_play.preparing.insert(appId);
    showNotice(
        tr("Installing the %1. Windows will ask for permission.").arg(missing.first().displayName));
    rebuildLibrary();

    const QString first = missing.first().displayName;
    QPointer<AppController> self(this);
    m_core.api->get(
        QStringLiteral("/v1/apps/%1/branches/default/manifest?platform=%2&arch=%3")
            .arg(QString::number(appId), ql::currentPlatform(), ql::currentArch()),
        [self, appId, missing, first](const ql::ApiResponse &reply) {
            if (!self)
                return;
            QStringList mirrors;
            if (reply.isSuccess()) {
                // Only the mirrors are used; the build itself is checked when installed.
                const std::optional<ql::SignedManifest> signedManifest
                    = ql::parseSignedManifest(QJsonDocument::fromJson(reply.body).object());
                if (signedManifest) {
                    for (const QString &base : signedManifest->baseUrls) {
                        if (self->m_config.isAllowedUrl(base))
                            mirrors.append(base);
                    }
                }
            }
            if (mirrors.isEmpty()) {
                self->m_play.preparing.remove(appId);
                self->showNotice(tr("This game needs the %1. Connect to the internet and "
                                    "select Play to install it.")
                                     .arg(first));
                self->rebuildLibrary();
                return;
            }
            auto *installer = new ql::PrerequisiteInstaller(
                &self->m_network, mirrors, self->statePath(QStringLiteral("prerequisites")),
                self->m_play.prerequisiteHooks, self.data());
            QPointer<ql::PrerequisiteInstaller> guard(installer);
            connect(installer, &ql::PrerequisiteInstaller::finished, self.data(),
                    [self, appId, guard](bool ok, const QString &message, bool restartNeeded) {
                        if (guard)
                            guard->deleteLater();
                        if (self)
                            self->onPrerequisitesFinished(appId, ok, message, restartNeeded);
                    });
            installer->install(missing);
        });
}

void AppController::onPrerequisitesFinished(qint64 appId, bool ok, const QString &message,
                                            bool restartNeeded)
{
    m_play.preparing.remove(appId);
    if (!ok) {
        showNotice(message);
        rebuildLibrary();
        return;
    }
    showNotice(restartNeeded ? tr("Setup finished. If the game does not start, restart your PC.")
                             : QString());
    rebuildLibrary();

    const std::optional<ql::InstallRecord> record = installRecord(appId);
    if (!record || !record->installed)
        return;
    const std::optional<ql::Manifest> manifest
        = ql::LibraryFolder(record->libraryRoot).loadSavedManifest(appId, m_config.trustKeys);
    if (manifest && !manifest->launch.isEmpty())
        launch(appId, *record, *manifest);
}

void AppController::launch(qint64 appId, const ql::InstallRecord &record,
                           const ql::Manifest &manifest)
{
    const ql::LaunchEntry &entry = manifest.launch.first();
    const QString executable = QDir(record.installDir).filePath(entry.exe);
    QString error;
    if (!m_core.runner->launch(appId, executable, entry.args, &error))
        showNotice(error);
}

void AppController::onGameStarted(qlonglong appId)
{
    // The seconds belong to whoever played, even when the session ends before the game does.
    m_play.gameAccount.insert(appId, { m_play.playtimeAccount, m_play.playtimeSession });
    m_play.playtimeCountedAtQuit.remove(appId);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &AppController::recordRunningPlaytime, Qt::UniqueConnection);
    m_core.downloads->setBlockedApps(m_core.runner->runningAppIds());
    rebuildLibrary();
}

void AppController::onGameEnded(qlonglong appId, qlonglong seconds)
{
    m_core.downloads->setBlockedApps(m_core.runner->runningAppIds());
    const GamePlayer player = m_play.gameAccount.take(appId);
    seconds -= m_play.playtimeCountedAtQuit.take(appId);
    if (seconds > 0) {
        addPlaytime(player.account, appId, seconds);
        flushPendingPlaytime();
    }
    rebuildLibrary();
}

void AppController::recordRunningPlaytime()
{
    const QHash<qint64, qint64> running = m_core.runner->runningSeconds();
    bool held = false;
    for (auto it = running.cbegin(); it != running.cend(); ++it) {
        const qint64 counted = m_play.playtimeCountedAtQuit.value(it.key());
        if (it.value() <= counted)
            continue;
        const GamePlayer player = m_play.gameAccount.value(it.key());
        addPlaytime(player.account, it.key(), it.value() - counted);
        held = held || (player.account && player.account != m_play.playtimeAccount);
        m_play.playtimeCountedAtQuit.insert(it.key(), it.value());
    }
    savePendingPlaytime();
    if (held)
        saveHeldPlaytime();
}

void AppController::addPlaytime(const std::optional<QString> &account, qint64 appId, qint64 seconds)
{
    // A game started before any account was known counts for the table's owner.
    if (!account || account == m_play.playtimeAccount) {
        m_play.pendingPlaytime[appId] += seconds;
        return;
    }
    loadHeldPlaytime();
    m_play.heldPlaytime[*account][appId] += seconds;
    saveHeldPlaytime();
}

qint64 AppController::playtimeInFlight(const QString &account, qint64 appId) const
{
    qint64 seconds = 0;
    for (const PlaytimeReport &report : m_play.playtimeReports) {
        if (report.appId == appId && report.account == account)
            seconds += report.seconds;
    }
    return seconds;
}

void AppController::flushPendingPlaytime()
{
    savePendingPlaytime();
    // Only the account the table belongs to may receive it; while nobody (or somebody else) is
    // signed in, the seconds wait. An account without an id is an owner of its own.
    if (m_core.auth->state() != ql::SignedIn || !m_play.playtimeAccount
        || m_core.auth->accountId() != *m_play.playtimeAccount)
        return;
    const QString account = *m_play.playtimeAccount;
    const QHash<qint64, qint64> snapshot = m_play.pendingPlaytime;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        const qint64 appId = it.key();
        const qint64 seconds = it.value() - playtimeInFlight(account, appId);
        if (seconds <= 0)
            continue;
        const quint64 report = ++m_play.lastPlaytimeReport;
        m_play.playtimeReports.insert(report, { account, m_play.playtimeSession, appId, seconds });
        const QByteArray body
            = QJsonDocument(QJsonObject { { QStringLiteral("appId"), appId },
                                          { QStringLiteral("seconds"), seconds } })
                  .toJson(QJsonDocument::Compact);
        QPointer<AppController> self(this);
        m_core.api->post(QStringLiteral("/v1/me/playtime"), body,
                         [self, report](const ql::ApiResponse &reply) {
                             if (self)
                                 self->onPlaytimeReply(report, reply.status);
                         });
    }
}

void AppController::onPlaytimeReply(quint64 number, int status)
{
    const auto found = m_play.playtimeReports.constFind(number);
    if (found == m_play.playtimeReports.cend())
        return;
    const PlaytimeReport report = *found;
    m_play.playtimeReports.erase(found);
    const PlaytimeOutcome outcome = playtimeOutcome(status);
    if (outcome == PlaytimeOutcome::Kept) {
        qCInfo(lcController, "playtime of %lld kept for later: status %d", report.appId, status);
        return;
    }
    if (outcome == PlaytimeOutcome::Refused)
        qCWarning(lcController, "playtime of %lld refused: status %d", report.appId, status);
    const auto settle = [&report](QHash<qint64, qint64> &table) {
        auto it = table.find(report.appId);
        if (it == table.end())
            return;
        *it -= report.seconds;
        if (*it <= 0)
            table.erase(it);
    };
    if (m_play.playtimeAccount != report.account) {
        // The table went aside at a sign-out while this report was out; settle it there.
        loadHeldPlaytime();
        auto table = m_play.heldPlaytime.find(report.account);
        if (table == m_play.heldPlaytime.end())
            return;
        settle(*table);
        if (table->isEmpty())
            m_play.heldPlaytime.erase(table);
        saveHeldPlaytime();
        return;
    }
    settle(m_play.pendingPlaytime);
    savePendingPlaytime();
    // Only a report the service took changes the figures the library shows.
    if (outcome == PlaytimeOutcome::Taken)
        refresh();
}

void AppController::savePendingPlaytime()
{
    QString error;
    if (!ql::writeFileAtomic(statePath(playtimeFileName()),
                             QJsonDocument(playtimeObject(m_play.pendingPlaytime)).toJson(),
                             &error))
        qCWarning(lcController, "playtime not saved: %s", qUtf8Printable(error));
}

void AppController::followPlaytimeAccount()
{
    loadHeldPlaytime();
    const int state = m_core.auth->state();
    if (state == ql::SignedOut) {
        // The next account signed in must not be sent these seconds.
        if (m_play.playtimeAccount)
            holdPlaytimeAside();
        m_play.playtimeAccount.reset();
        ++m_play.playtimeSession;
        return;
    }
    const QString account = m_core.auth->accountId();
    if (state != ql::SignedIn || account == m_play.playtimeAccount)
        return;
    if (m_play.playtimeAccount && m_play.playtimeAccount->isEmpty()) {
        // The session learnt its account's id after it began (a restored session whose id was
        // not stored): what it played, and what it has on the way, is that account's.
        for (PlaytimeReport &report : m_play.playtimeReports) {
            if (report.session == m_play.playtimeSession && report.account.isEmpty())
                report.account = account;
        }
        for (GamePlayer &player : m_play.gameAccount) {
            if (player.session == m_play.playtimeSession && player.account == QString())
                player.account = account;
        }
    } else {
        if (m_play.playtimeAccount)
            holdPlaytimeAside();
        ++m_play.playtimeSession;
    }
    // A table without a known owner (the first sign-in of this run) is the last account's,
    // which is this one: every change of account passes a sign-out, which holds it aside.
    m_play.playtimeAccount = account;
    const QHash<qint64, qint64> held = m_play.heldPlaytime.take(account);
    if (held.isEmpty())
        return;
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        m_play.pendingPlaytime[it.key()] += it.value();
    saveHeldPlaytime();
    savePendingPlaytime();
}

void AppController::holdPlaytimeAside()
{
    if (!m_play.pendingPlaytime.isEmpty()) {
        QHash<qint64, qint64> &held
            = m_play.heldPlaytime[m_play.playtimeAccount.value_or(QString())];
        for (auto it = m_play.pendingPlaytime.cbegin(); it != m_play.pendingPlaytime.cend(); ++it)
            held[it.key()] += it.value();
        saveHeldPlaytime();
    }
    // Reports still out stay numbered: they settle against the held table when they come back,
    // and a later flush of the same account leaves their seconds out.
    m_play.pendingPlaytime.clear();
    savePendingPlaytime();
}

void AppController::loadHeldPlaytime()
{
    if (m_play.heldPlaytimeLoaded)
        return;
    m_play.heldPlaytimeLoaded = true;
    QFile file(statePath(heldPlaytimeFileName()));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QHash<qint64, qint64> table = playtimeTable(it.value().toObject());
        // An account without an id keeps its seconds under the empty name.
        if (!table.isEmpty())
            m_play.heldPlaytime.insert(it.key(), table);
    }
}

void AppController::saveHeldPlaytime()
{
    QJsonObject object;
    for (auto it = m_play.heldPlaytime.cbegin(); it != m_play.heldPlaytime.cend(); ++it) {
        if (!it.value().isEmpty())
            object.insert(it.key(), playtimeObject(it.value()));
    }
    QString error;
    if (!ql::writeFileAtomic(statePath(heldPlaytimeFileName()), QJsonDocument(object).toJson(),
                             &error))
        qCWarning(lcController, "held playtime not saved: %s", qUtf8Printable(error));
}
