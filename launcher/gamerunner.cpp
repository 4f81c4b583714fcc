/*
 * Starts games as process groups and learns of their end by polling. A successful launch adds an
 * entry to m_running and starts the one shared timer; each tick drops the entries whose group is
 * no longer alive, emits ended for them and stops the timer once the map is empty. The queries
 * read the same map, so a game counts as running until the first poll after its group has died.
 */
#include "launcher/gamerunner.h"

#include "platform/process.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <string>
#include <vector>

Q_LOGGING_CATEGORY(lcRunner, "ql.launcher.runner")

namespace ql {

GameRunner::GameRunner(QObject *parent)
    : QObject(parent)
{
    m_pollTimer.setInterval(PollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &GameRunner::poll);
}

// The groups close with the map; closing one never ends its game.
GameRunner::~GameRunner() = default;

bool GameRunner::launch(qint64 appId, const QString &executable, const QString &arguments,
                        QString *error)
{
    // One entry per app id: a second insert would replace the entry and lose the group still being
    // watched.
    if (m_running.contains(appId)) {
        if (error)
            *error = tr("This game is already running.");
        return false;
    }
    const QFileInfo info(executable);
    if (!info.isFile()) {
        if (error)
            *error = tr("The game's executable is missing. Run Verify files to restore it.");
        return false;
    }
    std::vector<std::string> argv;
    const QStringList split = QProcess::splitCommand(arguments);
    for (const QString &argument : split)
        argv.push_back(argument.toStdString());
    std::string reason;
    // Native separators, as a detached QProcess would hand them over: a game may read its own
    // folder from its first argument.
    auto group = platform::startProcessGroup(
        QDir::toNativeSeparators(executable).toStdString(), argv,
        QDir::toNativeSeparators(info.absolutePath()).toStdString(), &reason);
    if (!group) {
        if (error)
            *error = tr("The game could not start: %1").arg(QString::fromStdString(reason));
        return false;
    }
    auto game = std::make_shared<RunningGame>();
    game->clock.start();
    game->pid = group->processId();
    if (!group->tracksGroup())
        qCInfo(lcRunner) << "game" << appId << "is watched by its first process only";
    game->group = std::move(group);
    m_running.insert(appId, game);
    // Starting a timer that already runs restarts its interval, so a launch puts the next poll a
    // full 2000 ms away for the other games too.
    m_pollTimer.start();
    emit started(appId);
    return true;
}

void GameRunner::poll()
{
    // Iterates over a copy of the keys, because entries are removed on the way and a slot on ended
    // may change the map; hence the fresh lookup of each id.
    const QList<qint64> ids = m_running.keys();
    for (const qint64 appId : ids) {
        const auto it = m_running.constFind(appId);
        if (it == m_running.constEnd())
            continue;
        const std::shared_ptr<RunningGame> game = it.value();
        if (game->group->isAlive())
            continue;
        // Whole seconds up to this poll, not up to the exit: a game that ended after 10.5 s and is
        // noticed at 12.0 s counts 12.
        const qint64 seconds = game->clock.elapsed() / 1000;
        game->group.reset();
        // Removed before the signal, so a slot on ended already sees the game as not running and
        // may launch it again.
        m_running.remove(appId);
        emit ended(appId, seconds);
    }
    if (m_running.isEmpty())
        m_pollTimer.stop();
}

QSet<qint64> GameRunner::runningAppIds() const
{
    QSet<qint64> ids;
    for (auto it = m_running.constBegin(); it != m_running.constEnd(); ++it)
        ids.insert(it.key());
    return ids;
}

bool GameRunner::isRunning(qint64 appId) const
{
    return m_running.contains(appId);
}

QHash<qint64, qint64> GameRunner::runningSeconds() const
{
    QHash<qint64, qint64> seconds;
    for (auto it = m_running.constBegin(); it != m_running.constEnd(); ++it)
        seconds.insert(it.key(), it.value()->clock.elapsed() / 1000);
    return seconds;
}

} // namespace ql
