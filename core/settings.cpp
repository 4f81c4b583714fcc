/*
 * Turns the settings record into a JSON object on disk and back, and answers whether the schedule
 * permits an hour. Loading starts from a default record and replaces each field with what the
 * small readers at the top accept, so one bad value costs that field alone. Saving builds the
 * object afresh under the same key names and hands it to the atomic writer.
 */
#include "core/settings.h"

#include "core/savefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

Q_LOGGING_CATEGORY(lcSettings, "ql.core.settings")

namespace {

// A JSON number that holds a whole value; 8.5, strings and out-of-range numbers give nothing.
std::optional<qint64> wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d)
        return std::nullopt;
    // toInteger keeps 64-bit values that a double would round; it gives the fallback for
    // values outside qint64.
    constexpr qint64 outside = std::numeric_limits<qint64>::min();
    const qint64 n = value.toInteger(outside);
    // The marker is also a legal value: a stored -9223372036854775808 passes because the double
    // agrees with it, while 1e19 yields the marker with a different double and is refused.
    if (n == outside && d != static_cast<double>(outside))
        return std::nullopt;
    return n;
}

int clampedInt(const QJsonValue &value, int fallback, int low, int high)
{
    const std::optional<qint64> n = wholeNumber(value);
    if (!n)
        return fallback;
    // Clamped while still 64 bits wide; narrowing first could wrap 5000000000 into a value that
    // looks valid.
    return static_cast<int>(std::clamp<qint64>(*n, low, high));
}

bool boolOr(const QJsonValue &value, bool fallback)
{
    // No conversion: 1 or "true" is not a JSON bool and gives the fallback.
    return value.isBool() ? value.toBool() : fallback;
}

// Folder lists: an element that is not a text, or an empty text, is dropped, because an empty
// folder would make later work resolve paths against the working folder.
QStringList folderList(const QJsonValue &value)
{
    QStringList list;
    if (!value.isArray())
        return list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        if (element.isString() && !element.toString().isEmpty())
            list.append(element.toString());
    }
    return list;
}

QJsonArray toArray(const QStringList &list)
{
    QJsonArray array;
    for (const QString &s : list)
        array.append(s);
    return array;
}

// Keeps a copy of an unreadable settings file beside it, whole, before anything can replace it.
bool keepBadCopy(const QString &path, const QByteArray &bytes, QString *error)
{
    // There is one copy per settings file, so a later unreadable file replaces the earlier .bad.
    return ql::writeFileAtomic(path + QStringLiteral(".bad"), bytes, error);
}

} // namespace

Settings Settings::load(const QString &path, QString *error)
{
    Settings s;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return s;
    const QByteArray bytes = file.readAll();
    file.close();

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    // An array parses without an error but has no members to read by name, so it is treated like
    // broken text, with a reason of its own.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        const QString reason = parseError.error != QJsonParseError::NoError
            ? parseError.errorString()
            : QStringLiteral("not a JSON object");
        QString copyError;
        if (keepBadCopy(path, bytes, &copyError)) {
            qCWarning(lcSettings, "settings file does not parse (%s); kept as %s.bad",
                      qUtf8Printable(reason), qUtf8Printable(QFileInfo(path).fileName()));
            // The two-argument arg() fills both %1 markers with the path and does not search the
            // inserted text again, so a '%' in the path stays as it is.
            if (error)
                *error = QStringLiteral("cannot parse %1: %2; kept as %1.bad").arg(path, reason);
        } else {
            qCWarning(lcSettings, "settings file does not parse (%s); %s", qUtf8Printable(reason),
                      qUtf8Printable(copyError));
            if (error)
                *error = QStringLiteral("cannot parse %1: %2; %3").arg(path, reason, copyError);
        }
        return s;
    }
    const QJsonObject o = doc.object();

    s.libraries = folderList(o.value(QLatin1String("libraries")));
    // 0 gives 1 and 100 gives 32, while 8.5 or a text gives 8. The fallbacks here repeat the
    // member defaults in the struct; change both together, or a missing key and a missing file
    // would give different settings.
    s.connections = clampedInt(o.value(QLatin1String("connections")), 8, 1, 32);
    // Has no upper bound, unlike the clamped fields. A negative number becomes 0, which means no
    // limit, and an unusable value leaves the default.
    if (const auto limit = wholeNumber(o.value(QLatin1String("bytesPerSecondLimit"))))
        s.bytesPerSecondLimit = *limit < 1 ? 0 : *limit;
    s.scheduleEnabled = boolOr(o.value(QLatin1String("scheduleEnabled")), false);
    s.scheduleStartHour = clampedInt(o.value(QLatin1String("scheduleStartHour")), 1, 0, 23);
    s.scheduleEndHour = clampedInt(o.value(QLatin1String("scheduleEndHour")), 7, 0, 23);
    const QJsonValue theme = o.value(QLatin1String("theme"));
    if (theme.isString())
        s.theme = theme.toString();
    s.minimizeToTray = boolOr(o.value(QLatin1String("minimizeToTray")), true);
    s.notifications = boolOr(o.value(QLatin1String("notifications")), true);
    s.crashReports = boolOr(o.value(QLatin1String("crashReports")), false);
    const QJsonValue channel = o.value(QLatin1String("engineChannel"));
    // Only the exact text "beta" selects beta; "Beta", other texts and a missing key all give
    // stable.
    s.engineChannel = channel.isString() && channel.toString() == QLatin1String("beta")
        ? QStringLiteral("beta")
        : QStringLiteral("stable");
    const QJsonValue line = o.value(QLatin1String("engineDefaultLine"));
    if (line.isString())
        s.engineDefaultLine = line.toString();
    s.engineAutoUpdate = boolOr(o.value(QLatin1String("engineAutoUpdate")), true);
    s.engineProjectFolders = folderList(o.value(QLatin1String("engineProjectFolders")));
    s.engineProjectFiles = folderList(o.value(QLatin1String("engineProjectFiles")));
    s.engineFileAssociation = boolOr(o.value(QLatin1String("engineFileAssociation")), true);

    const QJsonValue policies = o.value(QLatin1String("updatePolicies"));
    if (policies.isObject()) {
        const QJsonObject p = policies.toObject();
        // QJsonObject keeps its members sorted by name, so "a later member" is the later name.
        for (auto it = p.begin(); it != p.end(); ++it) {
            bool ok = false;
            qint64 appId = it.key().toLongLong(&ok);
            // Every key that is not a number shares id 0, and insert() replaces: "a": 1 followed
            // by "b": 2 leaves 0 with policy 2.
            if (!ok)
                appId = 0;
            // A policy of 5 becomes 2, and a text becomes 0.
            s.updatePolicies.insert(appId, clampedInt(it.value(), 0, 0, 2));
        }
    }
    return s;
}

bool Settings::save(const QString &path, QString *error) const
{
    QJsonObject policies;
    // JSON member names are texts, so the ids are written in decimal, the form load() parses back.
    for (auto it = updatePolicies.cbegin(); it != updatePolicies.cend(); ++it)
        policies.insert(QString::number(it.key()), it.value());

    // Built from nothing rather than from the old file, so keys this record does not know are
    // dropped by a save. A new field needs its line both here and in load(), under the same name.
    QJsonObject o;
    o.insert(QLatin1String("libraries"), toArray(libraries));
    o.insert(QLatin1String("connections"), connections);
    o.insert(QLatin1String("bytesPerSecondLimit"), bytesPerSecondLimit);
    o.insert(QLatin1String("scheduleEnabled"), scheduleEnabled);
    o.insert(QLatin1String("scheduleStartHour"), scheduleStartHour);
    o.insert(QLatin1String("scheduleEndHour"), scheduleEndHour);
    o.insert(QLatin1String("theme"), theme);
    o.insert(QLatin1String("minimizeToTray"), minimizeToTray);
    o.insert(QLatin1String("notifications"), notifications);
    o.insert(QLatin1String("crashReports"), crashReports);
    o.insert(QLatin1String("engineChannel"), engineChannel);
    o.insert(QLatin1String("engineDefaultLine"), engineDefaultLine);
    o.insert(QLatin1String("engineAutoUpdate"), engineAutoUpdate);
    o.insert(QLatin1String("engineProjectFolders"), toArray(engineProjectFolders));
    o.insert(QLatin1String("engineProjectFiles"), toArray(engineProjectFiles));
    o.insert(QLatin1String("engineFileAssociation"), engineFileAssociation);
    o.insert(QLatin1String("updatePolicies"), policies);

    // Kept locally because the log needs the reason even when the caller passed no error.
    QString failure;
    if (!ql::writeFileAtomic(path, QJsonDocument(o).toJson(QJsonDocument::Indented), &failure)) {
        qCWarning(lcSettings, "settings not saved: %s", qUtf8Printable(failure));
        if (error)
            *error = failure;
        return false;
    }
    return true;
}

bool Settings::allowsHour(int hour) const
{
    if (!scheduleEnabled)
        return true;
    const int start = scheduleStartHour;
    const int end = scheduleEndHour;
    // Equal hours mean the whole day, not an empty window; the comparisons below would get this
    // case wrong or right depending on which one it reached.
    if (start == end)
        return true;
    // The end hour is excluded: 1 to 7 allows 1 through 6.
    if (start < end)
        return start <= hour && hour < end;
    // The window crosses midnight, so either side is enough: with 22 to 6, hour 23 passes the
    // first test, 3 the second and 12 neither.
    return hour >= start || hour < end;
}
