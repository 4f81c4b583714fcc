// The settings properties of App, start at login and the display formats.

#include "tests/support/libraryrig.h"

#include <QLocale>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <climits>

using ql::test::LibraryRig;

namespace {

// Each test makes its own LibraryRig and reads or writes settings through the controller that
// make() returns. Where a value has to last, a second make() builds another controller over the
// same rig, which can only know the value from the settings file or the registry. A function
// ending in _data fills a table, and the function of the same name then runs once per row. The
// expected number texts assume the C locale, which cleanup() puts back after a test.
const std::u16string RunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A missing value comes back as nullopt and not as empty text, so a test can tell a deleted entry
// from one that was merely blanked.
std::optional<QString> runValue(ql::platform::Registry &registry, const std::u16string &name)
{
    const std::optional<std::u16string> value = registry.readString(
        ql::platform::RegistryRoot::CurrentUser, ql::platform::RegistryView::Default, RunKey, name);
    if (!value)
        return std::nullopt;
    return QString::fromStdU16String(*value);
}

} // namespace

class tst_AppControllerSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void setterClamps_data();
    void setterClamps();
    void limitReadBack_data();
    void limitReadBack();
    void everyWriteSavesAndEmits();

    void startAtLoginRoundTrip();
    void startAtLoginReadsAnyValue();

    void formatBytes_data();
    void formatBytes();
    void formatDuration_data();
    void formatDuration();
    void formatPlaytime_data();
    void formatPlaytime();
    void formatsFollowTheLocale();
};

void tst_AppControllerSettings::initTestCase()
{
    // Qt then uses separate test locations for its standard paths, so a run does not touch the
    // user's own files.
    QStandardPaths::setTestModeEnabled(true);
}

void tst_AppControllerSettings::cleanup()
{
    // The default locale belongs to the whole process. Qt Test calls cleanup() even after a failed
    // test, so German set by formatsFollowTheLocale() cannot leak into another test.
    QLocale::setDefault(QLocale::c());
}

// The rows sit on and beyond the edges: connections stay within 1 to 32, the two hours within 0 to
// 23, and the limit has a floor of 0 but no ceiling below INT_MAX. So 100 connections read back as
// 32, and hour 24 as 23.
void tst_AppControllerSettings::setterClamps_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("written");
    QTest::addColumn<QVariant>("read");

    QTest::addRow("connections 0") << QByteArray("connections") << QVariant(0) << QVariant(1);
    QTest::addRow("connections -4") << QByteArray("connections") << QVariant(-4) << QVariant(1);
    QTest::addRow("connections 1") << QByteArray("connections") << QVariant(1) << QVariant(1);
    QTest::addRow("connections 32") << QByteArray("connections") << QVariant(32) << QVariant(32);
    QTest::addRow("connections 100") << QByteArray("connections") << QVariant(100) << QVariant(32);
    QTest::addRow("limit -5") << QByteArray("limitMbps") << QVariant(-5) << QVariant(0);
    QTest::addRow("limit 0") << QByteArray("limitMbps") << QVariant(0) << QVariant(0);
    QTest::addRow("limit 20") << QByteArray("limitMbps") << QVariant(20) << QVariant(20);
    QTest::addRow("limit INT_MAX")
        << QByteArray("limitMbps") << QVariant(INT_MAX) << QVariant(INT_MAX);
    QTest::addRow("start 24") << QByteArray("scheduleStart") << QVariant(24) << QVariant(23);
    QTest::addRow("start -1") << QByteArray("scheduleStart") << QVariant(-1) << QVariant(0);
    QTest::addRow("start 5") << QByteArray("scheduleStart") << QVariant(5) << QVariant(5);
    QTest::addRow("end -1") << QByteArray("scheduleEnd") << QVariant(-1) << QVariant(0);
    QTest::addRow("end 99") << QByteArray("scheduleEnd") << QVariant(99) << QVariant(23);
    QTest::addRow("schedule on") << QByteArray("scheduleEnabled") << QVariant(true)
                                 << QVariant(true);
    // The theme is free text: a name the program does not know is stored as given.
    QTest::addRow("theme any text") << QByteArray("theme") << QVariant(QStringLiteral("neon"))
                                    << QVariant(QStringLiteral("neon"));
    QTest::addRow("tray off") << QByteArray("minimizeToTray") << QVariant(false) << QVariant(false);
    QTest::addRow("notifications off")
        << QByteArray("notifications") << QVariant(false) << QVariant(false);
}

void tst_AppControllerSettings::setterClamps()
{
    QFETCH(QByteArray, property);
    QFETCH(QVariant, written);
    QFETCH(QVariant, read);
    LibraryRig rig;
    AppController *app = rig.make();
    QSignalSpy changed(app, &AppController::settingsChanged);
    // setProperty() returns false for a name that is not a declared property, so a misspelt row
    // fails here instead of testing nothing.
    QVERIFY(app->setProperty(property.constData(), written));
    // One signal is expected even where the value was clamped, and it must already have come when
    // the setter returns.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(app->property(property.constData()), read);

    // The same value comes back from "settings.json" in a new controller.
    app = rig.make();
    QCOMPARE(app->property(property.constData()), read);
    const Settings saved = rig.savedSettings();
    // The file holds bytes per second while the property is in megabits, and one megabit is 125000
    // bytes: 20 becomes 2500000. The cast comes before the multiplication because the INT_MAX row
    // would overflow an int.
    if (property == "limitMbps")
        QCOMPARE(saved.bytesPerSecondLimit, qint64(read.toInt()) * 125000);
    if (property == "scheduleStart")
        QCOMPARE(saved.scheduleStartHour, read.toInt());
}

// Reading divides by 125000 and drops the rest, so 249999 gives 1 and 100000 gives 0, the same
// number as no limit.
void tst_AppControllerSettings::limitReadBack_data()
{
    QTest::addColumn<qint64>("stored"); // bytes per second in "settings.json"
    QTest::addColumn<int>("mbps");
    QTest::addRow("no limit") << qint64(0) << 0;
    QTest::addRow("below one megabit") << qint64(100000) << 0;
    QTest::addRow("one megabit") << qint64(125000) << 1;
    QTest::addRow("just below two") << qint64(249999) << 1;
    QTest::addRow("largest int") << qint64(INT_MAX) * 125000 << INT_MAX;
    // This quotient is 2147483648, one more than an int can hold. It must stop at INT_MAX and not
    // wrap to a negative limit.
    QTest::addRow("beyond int") << qint64(INT_MAX) * 125000 + 125000 << INT_MAX;
    QTest::addRow("largest count") << std::numeric_limits<qint64>::max() << INT_MAX;
}

void tst_AppControllerSettings::limitReadBack()
{
    QFETCH(qint64, stored);
    LibraryRig rig;
    // Starting from the saved settings leaves the other fields as they are. The file must be
    // written before make(), as the new controller takes its values from it.
    Settings settings = rig.savedSettings();
    settings.bytesPerSecondLimit = stored;
    rig.writeSettings(settings);
    AppController *app = rig.make();
    QTEST(app->limitMbps(), "mbps");
}

void tst_AppControllerSettings::everyWriteSavesAndEmits()
{
    // Writing the value a property already has still saves and announces it.
    LibraryRig rig;
    AppController *app = rig.make();
    // With the file gone, finding it again later proves that the setter wrote it.
    QFile::remove(rig.statePath(QStringLiteral("settings.json")));
    QSignalSpy changed(app, &AppController::settingsChanged);
    app->setConnections(app->connections());
    QCOMPARE(changed.count(), 1);
    QVERIFY(QFileInfo::exists(rig.statePath(QStringLiteral("settings.json"))));
    app->setTheme(app->theme());
    app->setScheduleEnabled(app->scheduleEnabled());
    // The spy has counted since before the first setter, so this is one signal for each of the
    // three calls.
    QCOMPARE(changed.count(), 3);
}

void tst_AppControllerSettings::startAtLoginRoundTrip()
{
    LibraryRig rig;
    AppController *app = rig.make();
    QVERIFY(!app->startAtLogin());
    QFile::remove(rig.statePath(QStringLiteral("settings.json")));
    QSignalSpy changed(app, &AppController::settingsChanged);

    // Switching on goes through the property system and switching off below through the setter, so
    // both ways in are covered.
    app->setProperty("startAtLogin", true);
    QCOMPARE(changed.count(), 1);
    QVERIFY(app->startAtLogin());
    // The path is quoted so that blanks in it would not split the command, and the switch stays
    // outside the quotes. toNativeSeparators() turns the slashes round on Windows and leaves them
    // elsewhere.
    QCOMPARE(runValue(*rig.registry, u"QuorLaunch"),
             QStringLiteral("\"%1\" --minimized")
                 .arg(QDir::toNativeSeparators(QStringLiteral("/opt/QuorLaunch/quorlaunch"))));
    // It lives in the registry only.
    QVERIFY(!QFileInfo::exists(rig.statePath(QStringLiteral("settings.json"))));
    QVERIFY(rig.make()->startAtLogin());

    // The make() just above built another controller, so the pointer is fetched again from the rig
    // before it is used.
    app = rig.controller.get();
    app->setStartAtLogin(false);
    QVERIFY(!app->startAtLogin());
    // Switching off deletes the value; an empty one left behind would not equal nullopt.
    QCOMPARE(runValue(*rig.registry, u"QuorLaunch"), std::nullopt);
    // Turning it off twice is no error and still announces it.
    QSignalSpy again(app, &AppController::settingsChanged);
    app->setStartAtLogin(false);
    QCOMPARE(again.count(), 1);
}

// The entry here differs from what the program writes in both the case of its name and its
// command. It still counts as on, and switching off removes it: the name is matched without regard
// to case and the content is not compared.
void tst_AppControllerSettings::startAtLoginReadsAnyValue()
{
    LibraryRig rig;
    rig.registry->writeString(ql::platform::RegistryRoot::CurrentUser,
                              ql::platform::RegistryView::Default, RunKey, u"quorlaunch",
                              u"C:\\Elsewhere\\old.exe");
    rig.registry->writeString(ql::platform::RegistryRoot::CurrentUser,
                              ql::platform::RegistryView::Default, RunKey, u"Other", u"x.exe");
    AppController *app = rig.make();
    QVERIFY(app->startAtLogin());
    app->setStartAtLogin(false);
    QVERIFY(!app->startAtLogin());
    // Other programs' values stay.
    QCOMPARE(runValue(*rig.registry, u"Other"), QStringLiteral("x.exe"));
}

// Units step by 1024, so 1023 is still plain bytes, and 1572864 is 1.5 times 1024 times 1024.
void tst_AppControllerSettings::formatBytes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addRow("zero") << qint64(0) << QStringLiteral("0 bytes");
    QTest::addRow("below a kilobyte") << qint64(1023) << QStringLiteral("1023 bytes");
    QTest::addRow("one kilobyte") << qint64(1024) << QStringLiteral("1.0 kB");
    QTest::addRow("one and a half megabytes") << qint64(1572864) << QStringLiteral("1.5 MB");
    // The first factor is 64 bits wide, which keeps the product 5368709120 from overflowing an
    // int.
    QTest::addRow("gigabytes") << qint64(5) * 1024 * 1024 * 1024 << QStringLiteral("5.0 GB");
}

void tst_AppControllerSettings::formatBytes()
{
    QFETCH(qint64, bytes);
    LibraryRig rig;
    AppController *app = rig.make();
    QTEST(app->formatBytes(bytes), "text");
    // The same as the locale's own traditional format, whatever the locale calls its units.
    QCOMPARE(app->formatBytes(bytes),
             QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat));
}

// Under 60 the text is in seconds, under 3600 in whole minutes, and from there in hours and
// minutes. Hours do not roll over into days: 90061 is 25 hours and 61 seconds, so it reads "25 h 1
// min" with the last second dropped. A negative count gives empty text.
void tst_AppControllerSettings::formatDuration_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::addRow("negative") << qint64(-1) << QString();
    QTest::addRow("zero") << qint64(0) << QStringLiteral("0 s");
    QTest::addRow("59") << qint64(59) << QStringLiteral("59 s");
    QTest::addRow("60") << qint64(60) << QStringLiteral("1 min");
    QTest::addRow("3599") << qint64(3599) << QStringLiteral("59 min");
    QTest::addRow("3600") << qint64(3600) << QStringLiteral("1 h 0 min");
    QTest::addRow("3660") << qint64(3660) << QStringLiteral("1 h 1 min");
    QTest::addRow("a long day") << qint64(90061) << QStringLiteral("25 h 1 min");
}

void tst_AppControllerSettings::formatDuration()
{
    QFETCH(qint64, seconds);
    LibraryRig rig;
    QTEST(rig.make()->formatDuration(seconds), "text");
}

// Less than a full minute counts as not played. From 3600 on there is one decimal: 3779 / 3600 is
// 1.0497, which rounds to 1.0.
void tst_AppControllerSettings::formatPlaytime_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::addRow("negative") << qint64(-30) << QStringLiteral("Not played yet");
    QTest::addRow("59") << qint64(59) << QStringLiteral("Not played yet");
    QTest::addRow("60") << qint64(60) << QStringLiteral("1 minutes played");
    QTest::addRow("3599") << qint64(3599) << QStringLiteral("59 minutes played");
    QTest::addRow("3600") << qint64(3600) << QStringLiteral("1.0 hours played");
    QTest::addRow("5400") << qint64(5400) << QStringLiteral("1.5 hours played");
    QTest::addRow("rounded") << qint64(3779) << QStringLiteral("1.0 hours played");
}

void tst_AppControllerSettings::formatPlaytime()
{
    QFETCH(qint64, seconds);
    LibraryRig rig;
    QTEST(rig.make()->formatPlaytime(seconds), "text");
}

void tst_AppControllerSettings::formatsFollowTheLocale()
{
    LibraryRig rig;
    AppController *app = rig.make();
    // The locale changes after the controller was built, so the formats must look it up at each
    // call. The number takes the German comma while the words stay as they are.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(app->formatPlaytime(5400), QStringLiteral("1,5 hours played"));
    QCOMPARE(app->formatBytes(1572864), QStringLiteral("1,5 MB"));
}

QTEST_MAIN(tst_AppControllerSettings)
#include "tst_appcontrollersettings.moc"
