#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The user's choices, kept in "settings.json" in the per-user application data folder. One
// instance is owned by the controller and shared by reference; the record does no locking and
// sends no signals.
struct Settings
{
    QStringList libraries;
    int connections = 8;
    qint64 bytesPerSecondLimit = 0; // 0: no limit
    bool scheduleEnabled = false;
    int scheduleStartHour = 1;
    int scheduleEndHour = 7;
    QString theme = QStringLiteral("system");
    bool minimizeToTray = true;
    bool notifications = true;
    bool crashReports = false;
    QString engineChannel = QStringLiteral("stable");
    QString engineDefaultLine;
    bool engineAutoUpdate = true;
    QStringList engineProjectFolders;
    QStringList engineProjectFiles;
    bool engineFileAssociation = true;
    QHash<qint64, int> updatePolicies; // app id -> policy 0..2

    // Reads the record from `path`, field by field; a missing or wrong value gives its default.
    // Never fails: a missing file gives the defaults. A file that exists but is not a JSON object
    // is first kept beside it as "<name>.bad" (so that a later save cannot lose it) and `error`
    // says so; `error` also says when that copy could not be written.
    static Settings load(const QString &path, QString *error = nullptr);

    // Writes the whole record to `path` through a save file after creating its folder; true when
    // the file was committed. On failure the old file is untouched and `error` says why.
    bool save(const QString &path, QString *error = nullptr) const;

    // Whether downloads may run in `hour` (0..23) under the schedule.
    bool allowsHour(int hour) const;

    bool operator==(const Settings &other) const = default;
};
