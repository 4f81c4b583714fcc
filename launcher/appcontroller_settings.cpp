// The settings properties, start at login and the display formats.

#include "launcher/appcontroller.h"
#include "platform/registry.h"

#include <QDir>
#include <QLocale>
#include <algorithm>
#include <climits>

namespace {

// This path is relative to the per-user root that the calls below pass, so the entry affects the
// current user alone and Windows runs its command when that user signs in.
const std::u16string RunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::u16string RunValue = u"QuorLaunch";
constexpr qint64 BytesPerMegabit = 125000;

} // namespace

// Whole megabits only, rounded down: 1,300,000 bytes per second gives 10, and a stored limit under
// 125,000 gives 0 although it is not zero. A negative count is raised to 0.
int AppController::limitMbps() const
{
    // bytes * 8 / 1000000 without the multiplication, and limited before it narrows: a hand-
    // edited "settings.json" may hold any 64-bit count.
    const qint64 mbps = m_settings.bytesPerSecondLimit / BytesPerMegabit;
    return int(std::clamp<qint64>(mbps, 0, INT_MAX));
}

// Values outside 1 to 32 are pulled to the nearer end, so 0 is saved as 1 and 100 as 32.
void AppController::setConnections(int connections)
{
    m_settings.connections = std::max(1, std::min(connections, 32));
    saveSettings();
}

void AppController::setLimitMbps(int mbps)
{
    // Widened to 64 bits before the multiplication: 20,000 Mbit/s is 2,500,000,000 bytes per
    // second, more than an int holds. A negative input is stored as 0.
    m_settings.bytesPerSecondLimit = qint64(std::max(0, mbps)) * BytesPerMegabit;
    saveSettings();
    // Called last, so that a tick reading the settings finds the new limit already stored.
    m_core.downloads->onTick();
}

void AppController::setScheduleEnabled(bool enabled)
{
    m_settings.scheduleEnabled = enabled;
    saveSettings();
    m_core.downloads->onTick();
}

void AppController::setScheduleStart(int hour)
{
    // An hour of the day from 0 to 23; 24 is stored as 23, not wrapped round to 0.
    m_settings.scheduleStartHour = std::clamp(hour, 0, 23);
    saveSettings();
    m_core.downloads->onTick();
}

void AppController::setScheduleEnd(int hour)
{
    m_settings.scheduleEndHour = std::clamp(hour, 0, 23);
    saveSettings();
    m_core.downloads->onTick();
}

void AppController::setTheme(const QString &theme)
{
    m_settings.theme = theme;
    saveSettings();
}

void AppController::setMinimizeToTray(bool minimize)
{
    m_settings.minimizeToTray = minimize;
    saveSettings();
}

void AppController::setNotifications(bool notifications)
{
    m_settings.notifications = notifications;
    saveSettings();
}

// The registry itself holds this setting, so an entry removed by another program shows at once.
// Only the presence of the value name counts; its command is not compared. Without a registry the
// answer is false.
bool AppController::startAtLogin() const
{
    if (!m_env.registry)
        return false;
    const std::vector<std::u16string> names = m_env.registry->valueNames(
        ql::platform::RegistryRoot::CurrentUser, ql::platform::RegistryView::Default, RunKey);
    // Value names are matched without regard to case, as Windows does.
    const QString wanted = QString::fromStdU16String(RunValue);
    return std::any_of(names.begin(), names.end(), [&](const std::u16string &name) {
        return QString::fromStdU16String(name).compare(wanted, Qt::CaseInsensitive) == 0;
    });
}

void AppController::setStartAtLogin(bool start)
{
    if (m_env.registry) {
        if (start) {
            // The quotes keep a path with blanks, such as one under "Program Files", together as
            // one argument, apart from the switch.
            const QString command = QStringLiteral("\"%1\" --minimized")
                                        .arg(QDir::toNativeSeparators(m_env.executablePath));
            m_env.registry->writeString(ql::platform::RegistryRoot::CurrentUser,
                                        ql::platform::RegistryView::Default, RunKey, RunValue,
                                        command.toStdU16String());
        } else {
            m_env.registry->deleteValue(ql::platform::RegistryRoot::CurrentUser,
                                        ql::platform::RegistryView::Default, RunKey, RunValue);
        }
    }
    // Sent whether or not the registry took the change, so that listeners ask startAtLogin() again
    // and show what is really there.
    emit settingsChanged();
}

QString AppController::formatBytes(qlonglong bytes) const
{
    // One decimal, with steps of 1024 but the familiar unit names: 1536 bytes read as 1.5 kB.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

QString AppController::formatDuration(qlonglong seconds) const
{
    const QLocale locale;
    if (seconds < 0)
        return QString();
    if (seconds < 60)
        return tr("%n s", nullptr, int(seconds));
    if (seconds < 3600)
        return tr("%1 min").arg(locale.toString(seconds / 60));
    // The leftover seconds are dropped: 3725 gives 1 h and, from the remaining 125 seconds, 2 min.
    return tr("%1 h %2 min")
        .arg(locale.toString(seconds / 3600), locale.toString((seconds % 3600) / 60));
}

QString AppController::formatPlaytime(qlonglong seconds) const
{
    const QLocale locale;
    if (seconds < 60)
        return tr("Not played yet");
    if (seconds < 3600)
        return tr("%1 minutes played").arg(locale.toString(seconds / 60));
    // One decimal instead of minutes: 5400 seconds read as 1.5 hours.
    return tr("%1 hours played").arg(locale.toString(double(seconds) / 3600.0, 'f', 1));
}
