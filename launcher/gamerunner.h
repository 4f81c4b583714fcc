#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <memory>

namespace ql::platform {
class ProcessGroup;
}

namespace ql {

// Starts installed games detached and watches each one, with every process it starts, until
// the last of them ends; then reports the whole seconds it ran. GUI thread only.
class GameRunner : public QObject
{
    Q_OBJECT

public:
    static constexpr int PollIntervalMs = 2000;

    explicit GameRunner(QObject *parent = nullptr);
    ~GameRunner() override;

    // Starts the executable in its own folder with the argument string split as a shell would
    // (blanks separate, double quotes group). False, with a user sentence in `error`, when the
    // game is already running, the executable is missing or the start fails.
    bool launch(qint64 appId, const QString &executable, const QString &arguments,
                QString *error = nullptr);
    // The timer's slot; also safe to call directly.
    void poll();

    QSet<qint64> runningAppIds() const;
    bool isRunning(qint64 appId) const;
    // Whole seconds each game still tracked has run so far (for the playtime saved at quit).
    QHash<qint64, qint64> runningSeconds() const;
    // Whether the poll timer runs (it does exactly while games are tracked).
    bool isWatching() const { return m_pollTimer.isActive(); }

signals:
    void started(qlonglong appId);
    void ended(qlonglong appId, qlonglong seconds);

private:
    struct RunningGame
    {
        QElapsedTimer clock;
        std::unique_ptr<platform::ProcessGroup> group;
        qint64 pid = 0;
    };

    QHash<qint64, std::shared_ptr<RunningGame>> m_running;
    QTimer m_pollTimer;
};

} // namespace ql
