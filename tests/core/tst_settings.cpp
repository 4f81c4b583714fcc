/*
 * Pins how Settings is read from JSON, written back, and asked whether an hour lies in its
 * schedule. The load tests write bytes into a fresh temporary folder, call Settings::load and
 * compare the result, with field() joining a row's key name to the struct member. A wrong value
 * inside a readable object is corrected silently, while a file that is not a JSON object gives
 * defaults, an error and a .bad copy. The save tests read the file back, or make the save fail and
 * check that what was there survives.
 */
#include "core/settings.h"
#include "tests/support/files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using ql::test::readFile;
using ql::test::writeFile;

namespace {

// Lets one test body compare a field of any type, by its JSON key. An unknown name gives an
// invalid QVariant, which equals no expected value, so a misspelt row fails. A new setting needs a
// branch here before loadField() can cover it.
QVariant field(const Settings &s, const QString &name)
{
    if (name == QLatin1String("libraries"))
        return s.libraries;
    if (name == QLatin1String("connections"))
        return s.connections;
    if (name == QLatin1String("bytesPerSecondLimit"))
        return s.bytesPerSecondLimit;
    if (name == QLatin1String("scheduleEnabled"))
        return s.scheduleEnabled;
    if (name == QLatin1String("scheduleStartHour"))
        return s.scheduleStartHour;
    if (name == QLatin1String("scheduleEndHour"))
        return s.scheduleEndHour;
    if (name == QLatin1String("theme"))
        return s.theme;
    if (name == QLatin1String("minimizeToTray"))
        return s.minimizeToTray;
    if (name == QLatin1String("notifications"))
        return s.notifications;
    if (name == QLatin1String("crashReports"))
        return s.crashReports;
    if (name == QLatin1String("engineChannel"))
        return s.engineChannel;
    if (name == QLatin1String("engineDefaultLine"))
        return s.engineDefaultLine;
    if (name == QLatin1String("engineAutoUpdate"))
        return s.engineAutoUpdate;
    if (name == QLatin1String("engineProjectFolders"))
        return s.engineProjectFolders;
    if (name == QLatin1String("engineProjectFiles"))
        return s.engineProjectFiles;
    if (name == QLatin1String("engineFileAssociation"))
        return s.engineFileAssociation;
    return {};
}

using Policies = QHash<qint64, int>;

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    // Keeps standard locations apart from the user's real ones during the run.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void defaults();
    void loadField_data();
    void loadField();
    void updatePolicies_data();
    void updatePolicies();
    void brokenFileKeptBeside_data();
    void brokenFileKeptBeside();
    void brokenFileCopyReplacesOlderCopy();
    void missingFileGivesDefaultsAndNoCopy();
    void saveRoundTrip();
    void saveWritesAllKeysSorted();
    void saveCreatesFolder();
    void saveFailureKeepsOldFile();
    void saveIntoFileAsFolderFails();
    void allowsHour_data();
    void allowsHour();
};

// These values are also what a key falls back to when it is missing or has the wrong type, so
// changing a default changes the expected results in loadField_data() as well.
void TestSettings::defaults()
{
    const Settings s;
    QVERIFY(s.libraries.isEmpty());
    QCOMPARE(s.connections, 8);
    QCOMPARE(s.bytesPerSecondLimit, 0);
    QCOMPARE(s.scheduleEnabled, false);
    QCOMPARE(s.scheduleStartHour, 1);
    QCOMPARE(s.scheduleEndHour, 7);
    QCOMPARE(s.theme, QStringLiteral("system"));
    QCOMPARE(s.minimizeToTray, true);
    QCOMPARE(s.notifications, true);
    QCOMPARE(s.crashReports, false);
    QCOMPARE(s.engineChannel, QStringLiteral("stable"));
    QVERIFY(s.engineDefaultLine.isEmpty());
    QCOMPARE(s.engineAutoUpdate, true);
    QVERIFY(s.engineProjectFolders.isEmpty());
    QVERIFY(s.engineProjectFiles.isEmpty());
    QCOMPARE(s.engineFileAssociation, true);
    QVERIFY(s.updatePolicies.isEmpty());
}

// Each row is a complete settings file, the key to look at and the value after loading. Three
// outcomes occur: the value is taken, it is clamped into its range, or it has the wrong type and
// the default stands.
void TestSettings::loadField_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("expected");

    // Wraps the items as a QStringList inside a QVariant, the same form in which field() returns a
    // list.
    const auto list = [](std::initializer_list<const char *> items) {
        QStringList l;
        for (const char *i : items)
            l.append(QString::fromUtf8(i));
        return QVariant(l);
    };

    QTest::addRow("libraries in order") << QByteArray(R"({"libraries":["D:/B","C:/A"]})")
                                        << "libraries" << list({ "D:/B", "C:/A" });
    // Bad items are dropped one by one and the rest keep their order; the number, null and object
    // do not cost the two good paths.
    QTest::addRow("libraries drop non-strings")
        << QByteArray(R"({"libraries":["C:/A",5,null,{},"D:/B"]})") << "libraries"
        << list({ "C:/A", "D:/B" });
    QTest::addRow("libraries drop empty")
        << QByteArray(R"({"libraries":["","C:/A",""]})") << "libraries" << list({ "C:/A" });
    // A lone string is not taken as a list of one item.
    QTest::addRow("libraries not an array")
        << QByteArray(R"({"libraries":"C:/A"})") << "libraries" << list({});
    QTest::addRow("project folders drop empty")
        << QByteArray(R"({"engineProjectFolders":["",1,"P"]})") << "engineProjectFolders"
        << list({ "P" });
    QTest::addRow("project files drop non-strings")
        << QByteArray(R"({"engineProjectFiles":[true,"a.quorproj"]})") << "engineProjectFiles"
        << list({ "a.quorproj" });

    // Whole numbers are clamped to 1 through 32: 0 and -3 become 1, 100 becomes 32, and 12 stays.
    QTest::addRow("connections 0")
        << QByteArray(R"({"connections":0})") << "connections" << QVariant(1);
    QTest::addRow("connections negative")
        << QByteArray(R"({"connections":-3})") << "connections" << QVariant(1);
    QTest::addRow("connections 100")
        << QByteArray(R"({"connections":100})") << "connections" << QVariant(32);
    QTest::addRow("connections 12")
        << QByteArray(R"({"connections":12})") << "connections" << QVariant(12);
    // The text "8" is not converted. It counts as unreadable and leaves the default, which is 8 as
    // well.
    QTest::addRow("connections string")
        << QByteArray(R"({"connections":"8"})") << "connections" << QVariant(8);
    QTest::addRow("connections 8.5")
        << QByteArray(R"({"connections":8.5})") << "connections" << QVariant(8);
    // A number too large for an integer falls back to the default 8; clamping it like 100 would
    // give 32.
    QTest::addRow("connections huge")
        << QByteArray(R"({"connections":1e300})") << "connections" << QVariant(8);

    // The lower bound is 0, so a negative limit ends there.
    QTest::addRow("limit -5") << QByteArray(R"({"bytesPerSecondLimit":-5})")
                              << "bytesPerSecondLimit" << QVariant(qint64(0));
    QTest::addRow("limit 0") << QByteArray(R"({"bytesPerSecondLimit":0})") << "bytesPerSecondLimit"
                             << QVariant(qint64(0));
    // This is 2^53 + 1, which a double cannot hold: read through one, it would come back as
    // 9007199254740992. The value therefore has to be read as a 64-bit integer.
    QTest::addRow("limit 64-bit") << QByteArray(R"({"bytesPerSecondLimit":9007199254740993})")
                                  << "bytesPerSecondLimit" << QVariant(qint64(9007199254740993LL));
    // A fraction gives the default 0, where cutting it off would give 1.
    QTest::addRow("limit fraction") << QByteArray(R"({"bytesPerSecondLimit":1.5})")
                                    << "bytesPerSecondLimit" << QVariant(qint64(0));

    QTest::addRow("schedule true")
        << QByteArray(R"({"scheduleEnabled":true})") << "scheduleEnabled" << QVariant(true);
    // Switches take true and false alone; the number 1 leaves the default, false.
    QTest::addRow("schedule number")
        << QByteArray(R"({"scheduleEnabled":1})") << "scheduleEnabled" << QVariant(false);
    // Hours are clamped to 0 through 23, so 24 becomes 23 and does not wrap round to 0.
    QTest::addRow("start hour 24")
        << QByteArray(R"({"scheduleStartHour":24})") << "scheduleStartHour" << QVariant(23);
    QTest::addRow("start hour -1")
        << QByteArray(R"({"scheduleStartHour":-1})") << "scheduleStartHour" << QVariant(0);
    // Text is not parsed as an hour: the default 1 stands, not 3.
    QTest::addRow("start hour text")
        << QByteArray(R"({"scheduleStartHour":"3"})") << "scheduleStartHour" << QVariant(1);
    QTest::addRow("end hour 30") << QByteArray(R"({"scheduleEndHour":30})") << "scheduleEndHour"
                                 << QVariant(23);
    QTest::addRow("end hour missing") << QByteArray("{}") << "scheduleEndHour" << QVariant(7);

    QTest::addRow("theme empty kept")
        << QByteArray(R"({"theme":""})") << "theme" << QVariant(QString());
    QTest::addRow("theme dark") << QByteArray(R"({"theme":"dark"})") << "theme"
                                << QVariant(QStringLiteral("dark"));
    // A value of the wrong type leaves "system" and is not turned into the text "2".
    QTest::addRow("theme number") << QByteArray(R"({"theme":2})") << "theme"
                                  << QVariant(QStringLiteral("system"));

    QTest::addRow("tray false") << QByteArray(R"({"minimizeToTray":false})") << "minimizeToTray"
                                << QVariant(false);
    // This switch is on by default, so a value that is not a boolean must leave it on, whatever
    // the text says.
    QTest::addRow("tray text") << QByteArray(R"({"minimizeToTray":"no"})") << "minimizeToTray"
                               << QVariant(true);
    QTest::addRow("notifications null")
        << QByteArray(R"({"notifications":null})") << "notifications" << QVariant(true);
    QTest::addRow("crash reports true")
        << QByteArray(R"({"crashReports":true})") << "crashReports" << QVariant(true);
    // Crash reports are off by default, and only a real true turns them on; a 1 must not.
    QTest::addRow("crash reports 1")
        << QByteArray(R"({"crashReports":1})") << "crashReports" << QVariant(false);

    QTest::addRow("channel beta") << QByteArray(R"({"engineChannel":"beta"})") << "engineChannel"
                                  << QVariant(QStringLiteral("beta"));
    // The channel is matched exactly, case included: "beta" is taken in the row above, while
    // "Beta" and "nightly" both give "stable".
    QTest::addRow("channel Beta") << QByteArray(R"({"engineChannel":"Beta"})") << "engineChannel"
                                  << QVariant(QStringLiteral("stable"));
    QTest::addRow("channel other") << QByteArray(R"({"engineChannel":"nightly"})")
                                   << "engineChannel" << QVariant(QStringLiteral("stable"));
    QTest::addRow("default line") << QByteArray(R"({"engineDefaultLine":"5.2"})")
                                  << "engineDefaultLine" << QVariant(QStringLiteral("5.2"));
    // A line is text. The number 5.2 is not converted to "5.2", so the field stays at its empty
    // default.
    QTest::addRow("default line number")
        << QByteArray(R"({"engineDefaultLine":5.2})") << "engineDefaultLine" << QVariant(QString());
    QTest::addRow("auto update false")
        << QByteArray(R"({"engineAutoUpdate":false})") << "engineAutoUpdate" << QVariant(false);
    // The number 0 is not false, so the default true stands.
    QTest::addRow("association 0") << QByteArray(R"({"engineFileAssociation":0})")
                                   << "engineFileAssociation" << QVariant(true);

    // One bad key leaves the others readable.
    QTest::addRow("good beside bad") << QByteArray(R"({"connections":"x","scheduleEndHour":9})")
                                     << "scheduleEndHour" << QVariant(9);
}

// Goes through a real file, so reading, parsing and correcting are tested together.
void TestSettings::loadField()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, name);
    QFETCH(QVariant, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    QVERIFY(writeFile(path, json));
    QString error;
    const Settings s = Settings::load(path, &error);
    // A correctable value is not a broken file: there must be no error, even in the rows where the
    // value was discarded.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(field(s, name), expected);
    // A .bad copy here would mean that one odd value had made the whole file count as broken.
    QVERIFY(!QFile::exists(path + QStringLiteral(".bad")));
}

// The JSON object maps an id, written as text, to a number from 0 to 2. Values outside are
// clamped: 7 becomes 2 and -1 becomes 0.
void TestSettings::updatePolicies_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<Policies>("expected");

    QTest::addRow("clamped high") << QByteArray(R"({"updatePolicies":{"42":7}})")
                                  << Policies { { 42, 2 } };
    QTest::addRow("clamped low") << QByteArray(R"({"updatePolicies":{"42":-1}})")
                                 << Policies { { 42, 0 } };
    QTest::addRow("several") << QByteArray(R"({"updatePolicies":{"1":1,"2":2,"3":0}})")
                             << Policies { { 1, 1 }, { 2, 2 }, { 3, 0 } };
    // The entry stays but its value becomes 0; cutting off the fraction would give 1.
    QTest::addRow("value not whole")
        << QByteArray(R"({"updatePolicies":{"5":1.5}})") << Policies { { 5, 0 } };
    // Text that is not a number reads as id 0, and the entry is kept under that id with its value.
    QTest::addRow("name not a number")
        << QByteArray(R"({"updatePolicies":{"abc":1}})") << Policies { { 0, 1 } };
    // The names "042" and "42" are different JSON keys but the same number. "042" comes first both
    // in the file and in sorted order, so the value 2 of "42" overwrites its 1.
    QTest::addRow("same id twice, later wins")
        << QByteArray(R"({"updatePolicies":{"042":1,"42":2}})") << Policies { { 42, 2 } };
    // JSON names are text, so the id has to be converted straight to 64 bits; by way of a double
    // this one would lose its last digit.
    QTest::addRow("64-bit id") << QByteArray(R"({"updatePolicies":{"9007199254740993":1}})")
                               << Policies { { 9007199254740993LL, 1 } };
    // An array has no ids to read, so the result is an empty table, not entries under 0 and 1.
    QTest::addRow("not an object") << QByteArray(R"({"updatePolicies":[1,2]})") << Policies {};
}

void TestSettings::updatePolicies()
{
    QFETCH(QByteArray, json);
    // The alias is needed here: the comma in QHash<qint64, int> would split the arguments of the
    // macro.
    QFETCH(Policies, expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    QVERIFY(writeFile(path, json));
    QCOMPARE(Settings::load(path).updatePolicies, expected);
}

// None of these is a JSON object. "array" is valid JSON with the wrong top level, and "empty file"
// counts as broken, unlike a file that does not exist.
void TestSettings::brokenFileKeptBeside_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::addRow("truncated") << QByteArray(R"({"libraries":["C:/Games")");
    QTest::addRow("not json") << QByteArray("libraries = C:/Games\n");
    QTest::addRow("array") << QByteArray(R"(["C:/Games"])");
    QTest::addRow("empty file") << QByteArray();
    // The length is given because the first byte is zero; without it the literal would be read as
    // a C string and end up empty.
    QTest::addRow("binary") << QByteArray("\x00\xff\xfe{", 4);
}

// Walks through what follows a broken file: load returns defaults, names the copy in the error,
// and leaves the bytes in the .bad file for the user to recover.
void TestSettings::brokenFileKeptBeside()
{
    QFETCH(QByteArray, bytes);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    QVERIFY(writeFile(path, bytes));

    QString error;
    Settings s = Settings::load(path, &error);
    QCOMPARE(s, Settings());
    QVERIFY(error.contains(QStringLiteral("settings.json.bad")));
    // Compared byte for byte, since parsing and rewriting the content would lose what made it
    // unreadable.
    QCOMPARE(readFile(path + QStringLiteral(".bad")), bytes);

    // The caller then writes its defaults; the broken original survives beside them.
    s.libraries = { QStringLiteral("C:/QuorLaunch Library") };
    QVERIFY(s.save(path));
    QCOMPARE(readFile(path + QStringLiteral(".bad")), bytes);
    // The path itself is usable again after the save, with the new value in it.
    QCOMPARE(Settings::load(path).libraries, s.libraries);
}

// There is one copy, holding the latest broken file. An older one must not get in the way, which
// matters because QFile::copy and QFile::rename do not overwrite an existing target.
void TestSettings::brokenFileCopyReplacesOlderCopy()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    QVERIFY(writeFile(path + QStringLiteral(".bad"), "old copy"));
    QVERIFY(writeFile(path, "{broken"));
    Settings::load(path);
    QCOMPARE(readFile(path + QStringLiteral(".bad")), QByteArray("{broken"));
}

// A file that does not exist is the normal first start: defaults, no error text, and no .bad file,
// as there is nothing to keep.
void TestSettings::missingFileGivesDefaultsAndNoCopy()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    QString error;
    QCOMPARE(Settings::load(path, &error), Settings());
    QVERIFY(error.isEmpty());
    QVERIFY(!QFile::exists(path + QStringLiteral(".bad")));
}

// Each field gets a value other than its default, so a key that save or load forgets comes back as
// the default and breaks the comparison. Keep this up when adding a setting.
void TestSettings::saveRoundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));

    Settings s;
    // D: stands before C: to show that the order is kept, and the accented letter has to survive
    // the text encoding.
    s.libraries = { QStringLiteral("D:/Spiele"), QStringLiteral("C:/Jeux é") };
    // The numbers here have to lie inside the ranges load enforces, or clamping would change them
    // on the way back.
    s.connections = 17;
    // Too large for 32 bits, so a narrower type on either side would damage it.
    s.bytesPerSecondLimit = 5'000'000'000LL;
    s.scheduleEnabled = true;
    s.scheduleStartHour = 22;
    s.scheduleEndHour = 6;
    s.theme = QStringLiteral("dark");
    s.minimizeToTray = false;
    s.notifications = false;
    s.crashReports = true;
    s.engineChannel = QStringLiteral("beta");
    s.engineDefaultLine = QStringLiteral("5.3");
    s.engineAutoUpdate = false;
    s.engineProjectFolders = { QStringLiteral("E:/Projects") };
    s.engineProjectFiles
        = { QStringLiteral("E:/Projects/a.quorproj"), QStringLiteral("E:/b.quorproj") };
    s.engineFileAssociation = false;
    // The last id needs more than 32 bits, and the three values cover the whole range from 0 to 2.
    s.updatePolicies = { { 42, 2 }, { 7, 0 }, { 1234567890123LL, 1 } };

    QString error;
    QVERIFY2(s.save(path, &error), qPrintable(error));
    QCOMPARE(Settings::load(path), s);

    // Saving defaults over the full file must leave nothing behind from the lists, switches and
    // policies written before.
    const Settings defaults;
    QVERIFY(defaults.save(path));
    QCOMPARE(Settings::load(path), defaults);
}

void TestSettings::saveWritesAllKeysSorted()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    Settings s;
    // One policy is enough to show how the nested object is written.
    s.updatePolicies = { { 42, 1 } };
    QVERIFY(s.save(path));

    const QByteArray bytes = readFile(path);
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    // The complete set of top-level keys, so a new setting has to be added here, in its sorted
    // place. QJsonObject::keys() sorts by itself, which is why the order in the text is checked
    // separately on the raw bytes below.
    const QStringList expected = {
        "bytesPerSecondLimit",  "connections",       "crashReports",          "engineAutoUpdate",
        "engineChannel",        "engineDefaultLine", "engineFileAssociation", "engineProjectFiles",
        "engineProjectFolders", "libraries",         "minimizeToTray",        "notifications",
        "scheduleEnabled",      "scheduleEndHour",   "scheduleStartHour",     "theme",
        "updatePolicies"
    };
    QCOMPARE(o.keys(), expected);
    // Names in a JSON object are text, so the id 42 is looked up as "42".
    QCOMPARE(o.value(QLatin1String("updatePolicies")).toObject().value(QLatin1String("42")).toInt(),
             1);
    // An empty list has to be written as an array and an unset switch as a boolean; left out or
    // written as null, they would fail here.
    QVERIFY(o.value(QLatin1String("libraries")).isArray());
    QVERIFY(o.value(QLatin1String("scheduleEnabled")).isBool());
    // Indented form, keys in sorted order as they appear in the text.
    QVERIFY(bytes.contains("\n    \"bytesPerSecondLimit\": 0,"));
    QVERIFY(bytes.indexOf("\"bytesPerSecondLimit\"") < bytes.indexOf("\"updatePolicies\""));
}

void TestSettings::saveCreatesFolder()
{
    QTemporaryDir dir;
    // None of a, b and c exists yet, so the save has to create the whole chain.
    const QString path = dir.filePath(QStringLiteral("a/b/c/settings.json"));
    QVERIFY(Settings().save(path));
    QVERIFY(QFile::exists(path));
}

void TestSettings::saveFailureKeepsOldFile()
{
    QTemporaryDir dir;
    // A name at the file-system limit: the file exists, but the save file's temporary name beside
    // it is too long, so the save fails before anything replaces the file (also when running with
    // privileges that ignore permissions).
    const QString path = dir.filePath(QString(250, QLatin1Char('s')) + QStringLiteral(".json"));
    // The name is 250 + 5 = 255 characters long. The first save has to succeed with it; the second
    // differs in the value and in the file already being there.
    Settings old;
    old.connections = 3;
    QVERIFY(old.save(path));
    const QByteArray before = readFile(path);

    Settings changed;
    changed.connections = 9;
    QString error;
    // Failure is reported twice, by the false result and by the text, so a caller can react and
    // also tell the user why.
    QVERIFY(!changed.save(path, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(readFile(path), before);
    // Besides the equal bytes, the old file must still load with its own value, 3.
    QCOMPARE(Settings::load(path).connections, 3);
    // A failed save does not roll the object back: it keeps the 9, so the caller can try again.
    QCOMPARE(changed.connections, 9);
    // One file, the old one; hidden files are counted so that a leftover temporary file would
    // show.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// With a file named blocker in the way, the parent folder cannot be made. The save has to stop
// there, give the folder's error and leave the file's content alone.
void TestSettings::saveIntoFileAsFolderFails()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("blocker")), "x"));
    QString error;
    QVERIFY(!Settings().save(dir.filePath(QStringLiteral("blocker/settings.json")), &error));
    QVERIFY(error.startsWith(QStringLiteral("cannot create folder")));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("blocker"))), QByteArray("x"));
}

// The window includes its start hour and excludes its end hour. A start after the end runs past
// midnight, and equal hours mean the whole day.
void TestSettings::allowsHour_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QList<int>>("allowed");

    QList<int> all;
    for (int h = 0; h < 24; ++h)
        all.append(h);
    QTest::addRow("disabled") << false << 1 << 7 << all;
    // Enabled, this window would allow hour 3 alone; switched off, the hours have no effect.
    QTest::addRow("disabled ignores window") << false << 3 << 4 << all;
    QTest::addRow("1 to 7") << true << 1 << 7 << QList<int> { 1, 2, 3, 4, 5, 6 };
    // Runs past midnight: 22 and 23, then 0 to 5. The list is in rising order because allowsHour()
    // collects the hours from 0 up.
    QTest::addRow("22 to 6") << true << 22 << 6 << QList<int> { 0, 1, 2, 3, 4, 5, 22, 23 };
    // Equal hours would be an empty window if read literally, which would block everything.
    QTest::addRow("5 to 5 whole day") << true << 5 << 5 << all;
    // The first 23 entries are hours 0 to 22; hour 23 is the excluded end.
    QTest::addRow("0 to 23") << true << 0 << 23 << all.mid(0, 23);
    // An end of 0 is midnight, which leaves the last hour of the day.
    QTest::addRow("23 to 0") << true << 23 << 0 << QList<int> { 23 };
}

// Asks about all 24 hours and compares the whole list, so an hour wrongly allowed fails just like
// one wrongly refused.
void TestSettings::allowsHour()
{
    QFETCH(bool, enabled);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QList<int>, allowed);

    Settings s;
    s.scheduleEnabled = enabled;
    s.scheduleStartHour = start;
    s.scheduleEndHour = end;
    QList<int> got;
    for (int h = 0; h < 24; ++h) {
        if (s.allowsHour(h))
            got.append(h);
    }
    QCOMPARE(got, allowed);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
