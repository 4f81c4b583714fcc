/*
 * Checks the engine library against a real download queue, a local catalogue service, temporary
 * library folders and real editor processes. A typical test builds its own EngineRig, lays down
 * install records, registered copies and catalogue lines, calls make() and reads the result
 * through rowOf, linesOf and the collected notices. What exists before make() is seen by the
 * constructor; a later change on disk or in the registry needs a poll, a rebuild, a rescan or a
 * queue change before it is looked for. Catalogue changes come in through refreshNow, and queued
 * jobs run once the queue's manager is started. Notices are compared word for word, so a changed
 * text in the library has to be changed here too.
 */
#include "delivery/downloadmanager.h"
#include "delivery/libraryfolder.h"
#include "devservice/enginedemo.h"
#include "engine/blockedslots.h"
#include "engine/enginelibrary.h"
#include "engine/projectfiles.h"
#include "platform/filestamp.h"
#include "platform/filesystem.h"
#include "tests/support/enginerig.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <unistd.h>

using enginetest::EngineAppId;
using enginetest::EngineRig;
using ql::dev::EngineLineOffer;
using ql::test::readFile;
using ql::test::writeFile;

namespace {

// Finds a row by the exact text of its line, so a row listed as "01.4" is not found under "1.4",
// unlike with sameLine. No match gives an empty map, which callers read as "not listed"; value()
// on that map yields an invalid QVariant that reads as false, 0 or empty text.
QVariantMap rowOf(const EngineLibrary &engine, const QString &line)
{
    for (const QVariant &row : engine.lines()) {
        if (row.toMap().value(QStringLiteral("line")).toString() == line)
            return row.toMap();
    }
    return QVariantMap();
}

// Keeps the order in which lines() gives the rows, so a comparison with this list checks the
// sorting as well as which lines are there.
QStringList linesOf(const EngineLibrary &engine)
{
    QStringList lines;
    for (const QVariant &row : engine.lines())
        lines.append(row.toMap().value(QStringLiteral("line")).toString());
    return lines;
}

// The editor's recorded starts in its working folder, one JSON object per start.
QList<QJsonObject> runsIn(const QString &folder)
{
    QList<QJsonObject> runs;
    const QList<QByteArray> lines
        = readFile(folder + QStringLiteral("/QuorEngine.runs")).split('\n');
    for (const QByteArray &line : lines) {
        // split() leaves an empty piece after a final newline, and returns one empty piece even
        // for no bytes at all. Without this test a folder with no recorded start would count as
        // one run. A line that is not valid JSON still counts, as an empty object.
        if (!line.isEmpty())
            runs.append(QJsonDocument::fromJson(line).object());
    }
    return runs;
}

// A run without an "args" array gives an empty list. An element that is not a string becomes an
// empty string, so the later arguments keep their positions.
QStringList argsOf(const QJsonObject &run)
{
    QStringList args;
    for (const QJsonValue &value : run.value(QLatin1String("args")).toArray())
        args.append(value.toString());
    return args;
}

// The name ends in .exe on POSIX systems too, because the library looks for this very file in an
// install or copy folder. The path keeps forward slashes; checks against what the library reports
// convert it with toNativeSeparators.
QString exeOf(const QString &folder)
{
    return folder + QStringLiteral("/QuorEngine.exe");
}

} // namespace

// QtTest finds the tests through the private slots and runs them in the order of declaration, each
// _data slot supplying the rows for the test of the same name. The class has no fields, so no test
// depends on what another one left behind and each can be run alone by name. A new test must be
// declared here as a slot, or it is not run.
class TestEngineLibrary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void lineNewer_data();
    void lineNewer();
    void rows_data();
    void rows();
    void rowsOrderAndLocalOnly();
    void twoLibraryFolders();
    void catalogueReplies();
    void catalogueEntries_data();
    void catalogueEntries();
    void defaultLine_data();
    void defaultLine();
    void defaultLineAnnounced();
    void settings();
    void autoUpdateQueuesEachLineOnce();
    void recordChangedOnDiskShowsAtTheNextQueueChange_data();
    void recordChangedOnDiskShowsAtTheNextQueueChange();
    void installUpdateVerify();
    void copyNotices();
    void uninstall();
    void uninstallWithoutManifest();
    void uninstallRemoveFails();
    void uninstallWhileCommitting();
    void uninstallOfQueuedFirstInstallNamesTheFolder();
    void launchSplitsArguments();
    void launchFailures();
    void pollHoldsBackUpdates();
    void pollAtConstruction();
    void copies_data();
    void copies();
    void copiesOnePerFolderNewestFirst();
    void copyRescanIgnoresUninstallString();
    void uninstallCopy();
    void runningTest();
    void demoLineInstallsAndStarts();
};

// QtTest runs no test function after a failed initTestCase, so a missing or non-executable editor
// program stops the run here with its path as the message, instead of showing up later as timeouts
// in the tests that wait for an editor to start.
void TestEngineLibrary::initTestCase()
{
    QVERIFY2(QFileInfo(enginetest::editorProgram()).isExecutable(),
             qPrintable(enginetest::editorProgram()));
}

void TestEngineLibrary::lineNewer_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("newer");
    // The parts compare as numbers: 10 is greater than 9, although as text "1.10" sorts before
    // "1.9". The next row is the same pair swapped, which must not be newer.
    QTest::addRow("1.10 over 1.9") << QStringLiteral("1.10") << QStringLiteral("1.9") << true;
    QTest::addRow("1.9 over 1.10") << QStringLiteral("1.9") << QStringLiteral("1.10") << false;
    QTest::addRow("2 over 1.9") << QStringLiteral("2") << QStringLiteral("1.9") << true;
    // The comparison stops after the second part: 1.4.9 and 1.4.2 both count as 1.4, so neither is
    // newer.
    QTest::addRow("patch ignored") << QStringLiteral("1.4.9") << QStringLiteral("1.4.2") << false;
    // A leading zero does not change the number, so 04 equals 4. Both directions are listed
    // because a false in one direction alone would also fit "older"; false in both means equal.
    QTest::addRow("1.4 over 1.04") << QStringLiteral("1.4") << QStringLiteral("1.04") << false;
    QTest::addRow("1.04 over 1.4") << QStringLiteral("1.04") << QStringLiteral("1.4") << false;
    // A part that is no number reads as 0, which makes "1.x" equal to "1.0" and therefore not
    // newer.
    QTest::addRow("words count as 0") << QStringLiteral("1.x") << QStringLiteral("1.0") << false;
    QTest::addRow("equal") << QStringLiteral("1.4") << QStringLiteral("1.4") << false;
}

void TestEngineLibrary::lineNewer()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, newer);
    // The leading :: is needed: inside the class the plain name finds the test slot, which takes
    // no arguments, and hides the free function under test.
    QCOMPARE(::lineNewer(a, b), newer);
}

void TestEngineLibrary::rows_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QStringList>("channels"); // the catalogue's line 1.4; empty: not offered
    QTest::addColumn<QString>("record"); // "", "installed", "installing", "repair"
    QTest::addColumn<bool>("copy");
    QTest::addColumn<QString>("expect"); // "" not listed, else the flags that are true

    const QStringList stable { QStringLiteral("stable") };
    const QStringList beta { QStringLiteral("beta") };
    const QStringList both { QStringLiteral("stable"), QStringLiteral("beta") };
    const QStringList none;
    QTest::addRow("stable line on stable")
        << "stable" << stable << "" << false << "available recommended";
    // The recommendation follows the chosen channel: with "beta" chosen, a line offered on
    // "stable" alone is still available but no longer recommended.
    QTest::addRow("stable line on beta") << "beta" << stable << "" << false << "available";
    QTest::addRow("beta-only line on stable: left out") << "stable" << beta << "" << false << "";
    QTest::addRow("beta-only line on beta")
        << "beta" << beta << "" << false << "available preview recommended";
    // A preview is a line that is not offered on stable. This one names both channels, so it is
    // shown as a normal line.
    QTest::addRow("both channels never a preview")
        << "stable" << both << "" << false << "available recommended";
    // A beta-only line would be left out on the stable channel, but something local keeps it in
    // the list. It is not recommended there, and its update is still offered: the record has build
    // 1401, the catalogue 1403.
    QTest::addRow("beta-only installed on stable") << "stable" << beta << "installed" << false
                                                   << "available preview installed updateAvailable";
    // A first install still under way has neither the installed flag nor updateAvailable, although
    // its build 0 differs from the catalogue's 1403. It keeps the line listed all the same.
    QTest::addRow("beta-only still installing on stable")
        << "stable" << beta << "installing" << false << "available preview";
    QTest::addRow("beta-only copy on stable")
        << "stable" << beta << "" << true << "available preview installed external";
    QTest::addRow("installed with a newer build")
        << "stable" << stable << "installed" << false
        << "available recommended installed updateAvailable";
    // The record holds build 1401 but is not marked installed: an update began and did not end.
    // That asks for a repair and is not shown as an available update.
    QTest::addRow("interrupted update needs repair")
        << "stable" << stable << "repair" << false << "available recommended needsRepair";
    // With both a record and a copy, the record decides. The external flag stays false, and the
    // copy shows through externalVersion alone.
    QTest::addRow("record and copy")
        << "stable" << stable << "installed" << true
        << "available recommended installed updateAvailable externalVersion";
    QTest::addRow("copy only") << "stable" << stable << "" << true
                               << "available recommended installed external";
    QTest::addRow("record only, not offered")
        << "stable" << none << "installed" << false << "installed";
    // The "-" names no flag but makes the column non-empty. That separates "listed with every flag
    // false" from the empty text, which means the line must not be listed at all.
    QTest::addRow("installing, not offered") << "stable" << none << "installing" << false << "-";
    QTest::addRow("copy only, not offered")
        << "stable" << none << "" << true << "installed external";
    QTest::addRow("nothing at all") << "stable" << none << "" << false << "";
}

void TestEngineLibrary::rows()
{
    QFETCH(QString, channel);
    QFETCH(QStringList, channels);
    QFETCH(QString, record);
    QFETCH(bool, copy);
    QFETCH(QString, expect);

    EngineRig rig;
    rig.queue.settings.engineChannel = channel;
    if (!channels.isEmpty())
        rig.catalogue.setLine(
            { QStringLiteral("1.4"), channels, QStringLiteral("1.4.3"), 1403, 5000 });
    // Both "installing" and "repair" write a record that is not installed. They differ in the
    // build id, 0 against 1401, and in the saved list of files, which the first one leaves out
    // with its last argument.
    if (record == u"installed")
        rig.install(QStringLiteral("1.4"), true, 1401, QStringLiteral("1.4.1"));
    else if (record == u"installing")
        rig.install(QStringLiteral("1.4"), false, 0, QStringLiteral("1.4.3"), false);
    else if (record == u"repair")
        rig.install(QStringLiteral("1.4"), false, 1401, QStringLiteral("1.4.1"));
    if (copy)
        rig.addCopy(QStringLiteral("native"), QStringLiteral("1.4.2"),
                    rig.copyFolder(QStringLiteral("c14")));
    EngineLibrary *engine = rig.make();
    QVERIFY(rig.refreshNow());
    // The query names windows whatever system the test runs on. The architecture is taken from the
    // running program, so the expected text is right on each kind of machine.
    QCOMPARE(rig.catalogue.lastQuery(),
             QStringLiteral("platform=windows&arch=%1").arg(ql::currentArch()));

    const QVariantMap row = rowOf(*engine, QStringLiteral("1.4"));
    if (expect.isEmpty()) {
        QVERIFY(row.isEmpty());
        return;
    }
    QVERIFY(!row.isEmpty());
    const QStringList flags = expect.split(u' ', Qt::SkipEmptyParts);
    for (const char *key : { "available", "preview", "recommended", "installed", "external",
                             "needsRepair", "updateAvailable", "queued", "running", "isDefault" }) {
        const QString name = QLatin1String(key);
        // isDefault is not in the data column because it follows from the rest: with a single line
        // and no default set by the test, that line is the default as soon as it counts as
        // installed, by a record or by a copy.
        const bool wanted = flags.contains(name)
            || (name == u"isDefault" && row.value(QStringLiteral("installed")).toBool());
        // The flags have to be present even when they are false. value() alone could not tell,
        // since a missing key reads as false too.
        QVERIFY2(row.contains(name), key);
        QVERIFY2(row.value(name).toBool() == wanted, key);
    }
    // Unlike the flags, these keys exist only when there is something to say: externalVersion
    // beside a record, size and channels when the catalogue offers the line.
    QCOMPARE(row.contains(QStringLiteral("externalVersion")),
             flags.contains(QStringLiteral("externalVersion")));
    QCOMPARE(row.contains(QStringLiteral("size")), !channels.isEmpty());
    QCOMPARE(row.contains(QStringLiteral("channels")), !channels.isEmpty());
    if (!channels.isEmpty()) {
        QCOMPARE(row.value(QStringLiteral("version")).toString(), QStringLiteral("1.4.3"));
        QCOMPARE(row.value(QStringLiteral("size")).toLongLong(), 5000);
        QCOMPARE(row.value(QStringLiteral("channels")).toStringList(), channels);
    }
    // The record's version wins over the copy's. For "record and copy" the row says 1.4.1 as
    // installed version and 1.4.2 as external version. A record still installing shows the version
    // it is heading for, 1.4.3.
    if (!record.isEmpty())
        QCOMPARE(row.value(QStringLiteral("installedVersion")).toString(),
                 record == u"installing" ? QStringLiteral("1.4.3") : QStringLiteral("1.4.1"));
    else if (copy)
        QCOMPARE(row.value(QStringLiteral("installedVersion")).toString(), QStringLiteral("1.4.2"));
    else
        QVERIFY(!row.contains(QStringLiteral("installedVersion")));
    if (flags.contains(QStringLiteral("externalVersion")))
        QCOMPARE(row.value(QStringLiteral("externalVersion")).toString(), QStringLiteral("1.4.2"));
}

// Follows the list from local rows to the merged list after the first catalogue reply. The copy's
// version "01.4.2" yields the line "01.4", which must join the catalogue's "1.4" and not stand
// beside it.
void TestEngineLibrary::rowsOrderAndLocalOnly()
{
    EngineRig rig;
    rig.install(QStringLiteral("1.9"));
    rig.addCopy(QStringLiteral("native"), QStringLiteral("01.4.2"),
                rig.copyFolder(QStringLiteral("c014")));
    EngineLibrary *engine = rig.make();
    // Before any reply: local rows only, and offered because something is installed.
    QCOMPARE(linesOf(*engine), (QStringList { QStringLiteral("1.9"), QStringLiteral("01.4") }));
    QVERIFY(engine->offered());
    QCOMPARE(rowOf(*engine, QStringLiteral("1.9")).value(QStringLiteral("available")).toBool(),
             false);

    rig.catalogue.setLine(
        { QStringLiteral("1.4"), { QStringLiteral("stable") }, QStringLiteral("1.4.3"), 1403, 1 });
    rig.catalogue.setLine({ QStringLiteral("1.10"),
                            { QStringLiteral("stable") },
                            QStringLiteral("1.10.0"),
                            1100,
                            1 });
    QVERIFY(rig.refreshNow());
    // The copy "01.4" is the catalogue's line 1.4: listed once.
    QCOMPARE(
        linesOf(*engine),
        (QStringList { QStringLiteral("1.10"), QStringLiteral("1.9"), QStringLiteral("1.4") }));
    // The merged row takes the catalogue's spelling, so it is found under "1.4", and it keeps what
    // was known of the copy.
    QCOMPARE(rowOf(*engine, QStringLiteral("1.4")).value(QStringLiteral("external")).toBool(),
             true);
}

// The same line has a record in two library folders. The expected one is that of "second", which
// stands first in the settings, although the other record was written earlier. recordFor and the
// row have to agree on it, or the row would describe another install than the one acted upon.
void TestEngineLibrary::twoLibraryFolders()
{
    EngineRig rig;
    const QString second = rig.queue.dir.filePath(QStringLiteral("Second"));
    rig.queue.settings.libraries = { second, rig.queue.library };
    rig.install(QStringLiteral("1.4"), true, 1, QStringLiteral("1.4.1"));
    rig.install(QStringLiteral("1.4"), true, 2, QStringLiteral("1.4.2"), true, QString(), second);
    EngineLibrary *engine = rig.make();
    QCOMPARE(engine->recordFor(QStringLiteral("1.4"))->libraryRoot, second);
    QCOMPARE(
        rowOf(*engine, QStringLiteral("1.4")).value(QStringLiteral("installedVersion")).toString(),
        QStringLiteral("1.4.2"));
}

void TestEngineLibrary::catalogueReplies()
{
    EngineRig rig;
    rig.install(QStringLiteral("1.2"), true, 1200);
    rig.catalogue.setLine(
        { QStringLiteral("1.2"), { QStringLiteral("stable") }, QStringLiteral("1.2.7"), 1207, 1 });
    rig.catalogue.setLine(
        { QStringLiteral("1.4"), { QStringLiteral("stable") }, QStringLiteral("1.4.3"), 1403, 1 });
    rig.queue.settings.engineAutoUpdate = false;
    EngineLibrary *engine = rig.make();
    QSignalSpy changed(engine, &EngineLibrary::linesChanged);
    engine->refresh();
    // refresh() sets loading and announces it before it returns; the answer comes through the
    // event loop later, which is why the end is waited for.
    QCOMPARE(engine->loading(), true);
    QCOMPARE(changed.count(), 1);
    QTRY_COMPARE(engine->loading(), false);
    QCOMPARE(engine->engineAppId(), EngineAppId);
    QCOMPARE(linesOf(*engine), (QStringList { QStringLiteral("1.4"), QStringLiteral("1.2") }));

    // A failed reply keeps the catalogue, is still announced, and runs no automatic updates.
    rig.queue.settings.engineAutoUpdate = true;
    rig.catalogue.setReply(ql::dev::HttpReply::withStatus(503));
    changed.clear();
    QVERIFY(rig.refreshNow());
    // One signal for the start of loading and one for its end. The second has to come on failure
    // too, or a view would go on showing the loading state.
    QCOMPARE(changed.count(), 2);
    QCOMPARE(linesOf(*engine), (QStringList { QStringLiteral("1.4"), QStringLiteral("1.2") }));
    QVERIFY(rig.queue.manager->entries().isEmpty());

    // A 200 that is no object empties the catalogue and the app id.
    rig.catalogue.setReply(ql::dev::HttpReply::json("[1, 2]"));
    QVERIFY(rig.refreshNow());
    QCOMPARE(engine->engineAppId(), 0);
    QCOMPARE(linesOf(*engine), QStringList { QStringLiteral("1.2") });
    engine->install(QStringLiteral("1.4"));
    QCOMPARE(rig.notices.last(), QStringLiteral("Connect to the internet to install QuorEngine."));
    QVERIFY(rig.queue.manager->entries().isEmpty());
}

// Gives the "lines" array as raw JSON, so that entries can be malformed or doubled. Each row
// includes the good entry for 1.4, and the list must come out as that one line whatever stands
// beside it.
void TestEngineLibrary::catalogueEntries_data()
{
    QTest::addColumn<QByteArray>("entries"); // the catalogue's "lines"
    QTest::addColumn<bool>("installed"); // a record of 1.4, build 1401
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("version"); // of the row of 1.4
    QTest::addColumn<bool>("updateAvailable"); // of the row of 1.4

    const QByteArray line14 = R"({"line": "1.4", "channels": ["stable"], "version": "1.4.3",
                                  "buildId": 1403, "totalSize": 1})";
    const QStringList only14 { QStringLiteral("1.4") };
    // An entry without a line names no slot to install into: it gets no row.
    QTest::addRow("missing line")
        << (R"([{"channels": ["stable"], "version": "9.9.9", "buildId": 9}, )" + line14 + "]")
        << false << only14 << "1.4.3" << false;
    QTest::addRow("empty line") << (R"([{"line": "", "channels": ["stable"], "version": "9.9.9"}, )"
                                    + line14 + "]")
                                << false << only14 << "1.4.3" << false;
    QTest::addRow("line not a string")
        << (R"([{"line": 14, "channels": ["stable"], "version": "9.9.9"}, )" + line14 + "]")
        << false << only14 << "1.4.3" << false;
    // The first entry of a line is its row; a later one for the same line is not looked at.
    QTest::addRow("second entry for a line shown")
        << ("[" + line14
            + R"(, {"line": "1.4", "channels": ["stable"], "version": "1.4.9", "buildId": 1409}])")
        << false << only14 << "1.4.3" << false;
    // "01.4" and "1.4" are the same line, so this is a second entry too. Neither its version nor
    // its beta channel may reach the row.
    QTest::addRow("second entry with a leading zero")
        << ("[" + line14 + R"(, {"line": "01.4", "channels": ["beta"], "version": "1.4.9"}])")
        << false << only14 << "1.4.3" << false;
    // The installed build is 1401 and the first entry offers 1403, so an update is available. Had
    // the later entry been used, its 1401 would equal the installed build and the update would
    // vanish.
    QTest::addRow("second entry's build is no update")
        << ("[" + line14
            + R"(, {"line": "1.4", "channels": ["stable"], "version": "1.4.1", "buildId": 1401}])")
        << true << only14 << "1.4.3" << true;
    // The reverse order: the first entry's 1401 is what is installed, so there is no update,
    // although 1403 follows in the list.
    QTest::addRow("first entry's build is the installed one")
        << (R"([{"line": "1.4", "channels": ["stable"], "version": "1.4.1", "buildId": 1401}, )"
            + line14 + "]")
        << true << only14 << "1.4.1" << false;
}

// Puts the data row's entries into a complete reply body and sets it as the service's whole
// answer, in place of lines added with setLine. Automatic updates are off, so the row with an
// outdated install changes nothing in the queue.
void TestEngineLibrary::catalogueEntries()
{
    QFETCH(QByteArray, entries);
    QFETCH(bool, installed);
    QFETCH(QStringList, listed);
    QFETCH(QString, version);
    QFETCH(bool, updateAvailable);
    EngineRig rig;
    rig.queue.settings.engineAutoUpdate = false;
    if (installed)
        rig.install(QStringLiteral("1.4"), true, 1401, QStringLiteral("1.4.1"));
    EngineLibrary *engine = rig.make();
    rig.catalogue.setReply(
        ql::dev::HttpReply::json(QByteArrayLiteral("{\"appId\": ") + QByteArray::number(EngineAppId)
                                 + QByteArrayLiteral(", \"lines\": ") + entries + '}'));
    QVERIFY(rig.refreshNow());
    QCOMPARE(linesOf(*engine), listed);
    const QVariantMap row = rowOf(*engine, QStringLiteral("1.4"));
    QCOMPARE(row.value(QStringLiteral("version")).toString(), version);
    QCOMPARE(row.value(QStringLiteral("available")).toBool(), true);
    QCOMPARE(row.value(QStringLiteral("updateAvailable")).toBool(), updateAvailable);
}

void TestEngineLibrary::defaultLine_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>(
        "records"); // line:state pairs, state i (installed) or p (in progress)
    QTest::addColumn<QStringList>("copies"); // versions
    QTest::addColumn<QString>("expected");
    QTest::addRow("nothing") << ""
                             << "" << QStringList() << "";
    QTest::addRow("stored and installed") << "1.2"
                                          << "1.2:i 1.4:i" << QStringList() << "1.2";
    QTest::addRow("stored not installed: newest installed")
        << "1.2"
        << "1.2:p 1.4:i 1.3:i" << QStringList() << "1.4";
    QTest::addRow("stored gone: newest installed") << "1.1"
                                                   << "1.4:i" << QStringList() << "1.4";
    QTest::addRow("stored is a copy") << "1.3"
                                      << "1.4:i" << QStringList { "1.3.1" } << "1.3";
    QTest::addRow("stored copy with leading zeros")
        << "1.3"
        << "" << QStringList { "01.3.1", "1.9.0" } << "1.3";
    // An installed line comes before a copy even when the copy is newer: 1.2 wins over 1.9.0.
    QTest::addRow("no default: newest installed before copies")
        << ""
        << "1.2:i" << QStringList { "1.9.0" } << "1.2";
    // The record in progress is passed over, which leaves the copies. By number 1.10 is newer than
    // 1.9, and the default is the copy's line, not its full version.
    QTest::addRow("only copies: the newest")
        << ""
        << "1.2:p" << QStringList { "1.9.5", "1.10.0" } << "1.10";
}

// Splits pairs such as "1.2:p" into a line and a state, lays them down and asks for the default
// line after construction.
void TestEngineLibrary::defaultLine()
{
    QFETCH(QString, stored);
    QFETCH(QString, records);
    QFETCH(QStringList, copies);
    QFETCH(QString, expected);
    EngineRig rig;
    rig.queue.settings.engineDefaultLine = stored;
    for (const QString &pair : records.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList parts = pair.split(u':');
        rig.install(parts[0], parts[1] == u"i");
    }
    // Each copy gets its own registry root, because registering a second one under the same root
    // replaces the first. A data row can therefore hold at most three copies.
    const QStringList roots { QStringLiteral("native"), QStringLiteral("64"),
                              QStringLiteral("32") };
    for (qsizetype i = 0; i < copies.size(); ++i)
        rig.addCopy(roots[i], copies[i], rig.copyFolder(copies[i]));
    EngineLibrary *engine = rig.make();
    QCOMPARE(engine->defaultLine(), expected);
    // The fallback is worked out on reading and not written back. If the stored line is installed
    // again later, the user's choice still holds.
    QCOMPARE(rig.queue.settings.engineDefaultLine, stored);
    // Compared with sameLine and not as text: the row may be spelled 01.3 while the default is
    // 1.3. With no default at all, no row may carry the flag.
    for (const QVariant &row : engine->lines())
        QCOMPARE(row.toMap().value(QStringLiteral("isDefault")).toBool(),
                 !expected.isEmpty()
                     && sameLine(row.toMap().value(QStringLiteral("line")).toString(), expected));
}

// The default line can change because of what is installed, with no setter called, and views must
// hear of it through settingsChanged. The spy is created after make(), so signals from the
// construction are not counted.
void TestEngineLibrary::defaultLineAnnounced()
{
    EngineRig rig;
    EngineLibrary *engine = rig.make();
    QSignalSpy settingsChanged(engine, &EngineLibrary::settingsChanged);
    QCOMPARE(engine->defaultLine(), QString());
    // A copy that appears changes the default without any setter: it is announced.
    rig.addCopy(QStringLiteral("64"), QStringLiteral("1.3.1"),
                rig.copyFolder(QStringLiteral("c13")));
    engine->poll();
    QCOMPARE(engine->defaultLine(), QStringLiteral("1.3"));
    QCOMPARE(settingsChanged.count(), 1);
    // A rebuild that changes nothing announces nothing.
    engine->rebuild();
    QCOMPARE(settingsChanged.count(), 1);
    // An install that leaves the installed state: the default falls back and is announced.
    rig.install(QStringLiteral("1.4"));
    engine->rebuild();
    // The new install 1.4 displaces the copy 1.3 as fallback, since installed lines come before
    // copies.
    QCOMPARE(engine->defaultLine(), QStringLiteral("1.4"));
    QCOMPARE(settingsChanged.count(), 2);
    // Rewrites the same record with the installed mark taken off, as an update does while it runs.
    // 1.4 then no longer counts, and the default falls back to the copy 1.3.
    ql::InstallRecord record
        = *rig.queue.folder().loadInstallRecord(EngineAppId, QStringLiteral("1.4"));
    record.installed = false;
    rig.queue.folder().saveInstallRecord(record);
    engine->rebuild();
    QCOMPARE(engine->defaultLine(), QStringLiteral("1.3"));
    QCOMPARE(settingsChanged.count(), 3);
}

void TestEngineLibrary::settings()
{
    EngineRig rig;
    rig.install(QStringLiteral("1.2"));
    EngineLibrary *engine = rig.make();
    QSignalSpy settingsChanged(engine, &EngineLibrary::settingsChanged);
    // Channel names are matched with their letter case. An unknown one is refused without a save
    // or a signal, and the channel stays as it was.
    engine->setChannel(QStringLiteral("Beta"));
    QCOMPARE(engine->channel(), QStringLiteral("stable"));
    QCOMPARE(rig.saves, 0);
    QCOMPARE(settingsChanged.count(), 0);
    engine->setChannel(QStringLiteral("beta"));
    QCOMPARE(engine->channel(), QStringLiteral("beta"));
    QCOMPARE(rig.saves, 1);
    QCOMPARE(settingsChanged.count(), 1);

    // setDefault: only installed lines or copies; the current default saves and announces again.
    engine->setDefault(QStringLiteral("1.9"));
    QCOMPARE(rig.saves, 1);
    // Set twice on purpose: the saves go from 1 to 3 and the signals from 1 to 3, so the second,
    // equal call is not skipped. setAutoUpdate below behaves differently and leaves an unchanged
    // value unsaved.
    engine->setDefault(QStringLiteral("1.2"));
    engine->setDefault(QStringLiteral("1.2"));
    QCOMPARE(rig.queue.settings.engineDefaultLine, QStringLiteral("1.2"));
    QCOMPARE(rig.saves, 3);
    QCOMPARE(settingsChanged.count(), 3);

    engine->setAutoUpdate(true);
    QCOMPARE(rig.saves, 3);
    engine->setAutoUpdate(false);
    QCOMPARE(rig.saves, 4);
    QCOMPARE(engine->autoUpdate(), false);

    // The first finished line becomes the default only while none is stored.
    rig.queue.settings.engineDefaultLine.clear();
    engine->onLineInstalled(QStringLiteral("1.2"));
    QCOMPARE(rig.queue.settings.engineDefaultLine, QStringLiteral("1.2"));
    engine->onLineInstalled(QStringLiteral("1.4"));
    QCOMPARE(rig.queue.settings.engineDefaultLine, QStringLiteral("1.2"));
}

// Three installed lines cover the cases: 1.2 is outdated (1200 against 1207) but already queued,
// 1.4 is outdated (1400 against 1403) and free, and 1.5 is current (1500 on both sides). Switching
// automatic updates on must add an update for 1.4 and nothing else.
void TestEngineLibrary::autoUpdateQueuesEachLineOnce()
{
    EngineRig rig;
    rig.install(QStringLiteral("1.2"), true, 1200);
    rig.install(QStringLiteral("1.4"), true, 1400);
    rig.install(QStringLiteral("1.5"), true, 1500);
    rig.catalogue.setLine(
        { QStringLiteral("1.2"), { QStringLiteral("stable") }, QStringLiteral("1.2.7"), 1207, 1 });
    rig.catalogue.setLine(
        { QStringLiteral("1.4"), { QStringLiteral("stable") }, QStringLiteral("1.4.3"), 1403, 1 });
    rig.catalogue.setLine(
        { QStringLiteral("1.5"), { QStringLiteral("stable") }, QStringLiteral("1.5.0"), 1500, 1 });
    rig.queue.settings.engineAutoUpdate = false;
    EngineLibrary *engine = rig.make();
    // The controller rebuilds inside every queue change, as the real one does.
    connect(rig.queue.manager.get(), &ql::DownloadManager::queueChanged, engine,
            &EngineLibrary::rebuild);
    QVERIFY(rig.refreshNow());
    QVERIFY(rig.queue.manager->entries().isEmpty());
    // One line is already queued: it is not queued again.
    rig.queue.manager->enqueue(EngineAppId, QStringLiteral("QuorEngine 1.2"), rig.queue.library,
                               ql::DownloadManager::Verify, QStringLiteral("1.2"));
    // Switching the setting on queues the updates at once from the catalogue already held; no
    // further reply is needed.
    engine->setAutoUpdate(true);
    const QList<ql::QueueEntry> entries = rig.queue.manager->entries();
    // The queued verify stays as it is and in first place, not turned into an update, and the
    // update for 1.4 follows it.
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].slot, QStringLiteral("1.2"));
    QCOMPARE(entries[0].kind, int(ql::DownloadManager::Verify));
    QCOMPARE(entries[1].slot, QStringLiteral("1.4"));
    QCOMPARE(entries[1].kind, int(ql::DownloadManager::Update));
    QCOMPARE(rowOf(*engine, QStringLiteral("1.4")).value(QStringLiteral("queued")).toBool(), true);
    QCOMPARE(rowOf(*engine, QStringLiteral("1.5")).value(QStringLiteral("queued")).toBool(), false);
}

// Each row names a way in which a record can change behind the library's back, and the text its
// row must have after the next queue change.
void TestEngineLibrary::recordChangedOnDiskShowsAtTheNextQueueChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("row"); // the line's row after the change; "" for none

    QTest::addRow("left the installed state")
        << QStringLiteral("installing") << QStringLiteral("1.4")
        << QStringLiteral("installed false, repair true, 1.4.0");
    // The hard case for a cache of records: "1.4.9" is as long as "1.4.0" and the modification
    // time is put back, so size and modification time both equal those of the record read before.
    // The file's change time still moves, and the stamp has to take it into account.
    QTest::addRow("version written in place, modification time put back")
        << QStringLiteral("in place") << QStringLiteral("1.4")
        << QStringLiteral("installed true, repair false, 1.4.9");
    QTest::addRow("removed by another program")
        << QStringLiteral("removed") << QStringLiteral("1.4") << QString();
    QTest::addRow("installed by another program")
        << QStringLiteral("added") << QStringLiteral("1.6")
        << QStringLiteral("installed true, repair false, 1.6.0");
}

// The library may reuse a record it has read as long as the file's stamp is the same. The test has
// it read the records, changes one on disk and checks that a single queueChanged is enough to show
// the new state.
void TestEngineLibrary::recordChangedOnDiskShowsAtTheNextQueueChange()
{
    QFETCH(QString, change);
    QFETCH(QString, line);
    EngineRig rig;
    // An hour ahead: the records just laid down count as at rest, so the lines trust the stamps
    // of the records they read before, which is where a stale row would come from.
    rig.fileClock = [] {
        // The clock counts nanoseconds: 3600 seconds times 1,000,000,000 is one hour. The LL
        // suffix keeps the product in 64 bits, as it does not fit in 32.
        return ql::platform::fileClockNow() + 3600LL * 1000000000;
    };
    rig.install(QStringLiteral("1.4"));
    rig.install(QStringLiteral("1.2"));
    EngineLibrary *engine = rig.make();
    connect(rig.queue.manager.get(), &ql::DownloadManager::queueChanged, engine,
            &EngineLibrary::rebuild);
    // Makes the library go over the unchanged records once more, so that it holds their stamps
    // before the change. The row is then checked, to be sure that the comparison at the end starts
    // from the old state.
    emit rig.queue.manager->queueChanged();
    // Puts the three values of the row into one text, so a failed comparison shows all of them
    // together. A line that is not listed gives an empty text.
    const auto rowText = [&] {
        const QVariantMap row = rowOf(*engine, line);
        if (row.isEmpty())
            return QString();
        return QStringLiteral("installed %1, repair %2, %3")
            .arg(row.value(QStringLiteral("installed")).toBool() ? "true" : "false",
                 row.value(QStringLiteral("needsRepair")).toBool() ? "true" : "false",
                 row.value(QStringLiteral("installedVersion")).toString());
    };
    QCOMPARE(rowText(),
             line == QLatin1String("1.4") ? QStringLiteral("installed true, repair false, 1.4.0")
                                          : QString());
    const ql::LibraryFolder folder = rig.queue.folder();
    const QString path
        = folder.appStateDir(EngineAppId, QStringLiteral("1.4")) + QStringLiteral("/install.json");
    // The change must carry other times than the record read before.
    const std::int64_t stamped = ql::platform::fileStamp(path.toStdString()).latest();
    // Waits until the file clock is 50 ms past the record's latest stamp. File systems may record
    // times in coarse steps, and a change within the same step could carry the same time as the
    // record already read.
    QTRY_VERIFY(ql::platform::fileClockNow() > stamped + 50'000'000);

    if (change == QLatin1String("installing")) {
        ql::InstallRecord record = *folder.loadInstallRecord(EngineAppId, QStringLiteral("1.4"));
        record.installed = false;
        QVERIFY(folder.saveInstallRecord(record));
    } else if (change == QLatin1String("in place")) {
        const QByteArray before = readFile(path);
        QByteArray after = before;
        after.replace("1.4.0", "1.4.9");
        // Guards the test itself: if the record did not contain 1.4.0, nothing would have been
        // replaced and the case would check an unchanged file.
        QVERIFY(after != before);
        const auto modified = std::filesystem::last_write_time(path.toStdString());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        QCOMPARE(file.write(after), after.size());
        // The file is closed before its time is put back, because closing writes out buffered
        // bytes, and that write would set a new modification time.
        file.close();
        std::filesystem::last_write_time(path.toStdString(), modified);
    } else if (change == QLatin1String("removed")) {
        QVERIFY(ql::forgetInstall(folder.root, EngineAppId, QStringLiteral("1.4")));
    } else {
        QVERIFY(!rig.install(QStringLiteral("1.6")).isEmpty());
    }
    emit rig.queue.manager->queueChanged();
    QTEST(rowText(), "row");
}

// Walks through what install, update and verify do in turn: without a catalogue, without a library
// folder, with a record already there, and with the editor running.
void TestEngineLibrary::installUpdateVerify()
{
    EngineRig rig;
    rig.catalogue.setLine(
        { QStringLiteral("1.4"), { QStringLiteral("stable") }, QStringLiteral("1.4.3"), 1403, 1 });
    rig.catalogue.setLine(
        { QStringLiteral("1.2"), { QStringLiteral("stable") }, QStringLiteral("1.2.7"), 1207, 1 });
    const QString dir12 = rig.install(QStringLiteral("1.2"), false, 0, QString(), false);
    EngineLibrary *engine = rig.make();
    engine->install(QStringLiteral("1.4"));
    QCOMPARE(rig.notices.last(), QStringLiteral("Connect to the internet to install QuorEngine."));
    QVERIFY(rig.refreshNow());
    // With no library folder there is no place to install to, so nothing may reach the queue. The
    // folder is put back right after, for the installs that should succeed.
    rig.queue.settings.libraries.clear();
    engine->install(QStringLiteral("1.4"));
    QVERIFY(rig.queue.manager->entries().isEmpty());
    rig.queue.settings.libraries = { rig.queue.library };
    engine->install(QStringLiteral("1.4"));
    // A line that already has a record, even one still installing, is updated instead.
    engine->install(QStringLiteral("1.2"));
    QList<ql::QueueEntry> entries = rig.queue.manager->entries();
    // Four calls of install() leave two entries: the first had no catalogue and the second no
    // library folder. The other two differ in kind, because 1.2 has a record and so becomes an
    // update.
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].title, QStringLiteral("QuorEngine 1.4"));
    QCOMPARE(entries[0].kind, int(ql::DownloadManager::Install));
    QCOMPARE(entries[0].library, rig.queue.library);
    QCOMPARE(entries[1].slot, QStringLiteral("1.2"));
    QCOMPARE(entries[1].kind, int(ql::DownloadManager::Update));
    QVERIFY(dir12.size() > 0);

    // While its editor runs: the update is queued with a notice, a verify is refused.
    EngineRig running;
    const QString dir = running.install(QStringLiteral("1.4"));
    running.make();
    QVERIFY(running.startEditor(exeOf(dir)));
    // The poll lets the library learn of the running editor before update() and verify() are
    // called.
    running.engine->poll();
    running.engine->update(QStringLiteral("1.4"));
    QCOMPARE(running.notices.last(), QStringLiteral("QuorEngine 1.4 updates when you close it."));
    // The update is accepted and waits in the queue for the editor to close. The verify after it
    // is refused, so the count must still be 1 there.
    QCOMPARE(running.queue.manager->entries().size(), 1);
    running.engine->verify(QStringLiteral("1.4"));
    QCOMPARE(running.notices.last(),
             QStringLiteral("Close QuorEngine 1.4 before verifying its files."));
    QCOMPARE(running.queue.manager->entries().size(), 1);
    // Nothing for a line that is nowhere.
    const int notices = running.notices.size();
    running.engine->update(QStringLiteral("3.0"));
    running.engine->verify(QStringLiteral("3.0"));
    running.engine->openFolder(QStringLiteral("3.0"));
    running.engine->uninstall(QStringLiteral("3.0"));
    QCOMPARE(running.notices.size(), notices);
    running.engine->openFolder(QStringLiteral("1.4"));
    QCOMPARE(running.desktop.calls,
             QStringList { QStringLiteral("folder ") + QDir::toNativeSeparators(dir) });
}

// A registered copy belongs to its own installer. Update and verify therefore answer with advice
// and leave the queue alone, while opening its folder works as for an installed line.
void TestEngineLibrary::copyNotices()
{
    EngineRig rig;
    const QString folder = rig.copyFolder(QStringLiteral("c13"));
    rig.addCopy(QStringLiteral("32"), QStringLiteral("1.3.1"), folder);
    EngineLibrary *engine = rig.make();
    engine->update(QStringLiteral("1.3"));
    QCOMPARE(rig.notices.last(),
             QStringLiteral("QuorEngine 1.3 from engine.example updates itself: in the editor, "
                            "Help > Check for Updates."));
    engine->verify(QStringLiteral("1.3"));
    QCOMPARE(rig.notices.last(),
             QStringLiteral("QuorEngine 1.3 was installed from engine.example: to repair it, run "
                            "its installer again."));
    QVERIFY(rig.queue.manager->entries().isEmpty());
    engine->openFolder(QStringLiteral("1.3"));
    QCOMPARE(rig.desktop.calls,
             QStringList { QStringLiteral("folder ") + QDir::toNativeSeparators(folder) });
}

// Uninstalls two lines in turn, one with a file of the user's in its folder and one without, and
// then tries it with a running editor. Together they fix what an uninstall takes away: listed
// files, record, state folder, queue entry and stored default.
void TestEngineLibrary::uninstall()
{
    EngineRig rig;
    const QString dir = rig.install(QStringLiteral("1.4"));
    // This file is not in the build's list of files, which is what decides whether the uninstall
    // may delete it.
    QVERIFY(writeFile(dir + QStringLiteral("/Saved/user.ini"), "mine"));
    rig.install(QStringLiteral("1.2"));
    rig.queue.settings.engineDefaultLine = QStringLiteral("1.4");
    EngineLibrary *engine = rig.make();
    // Gives the line a waiting job. The uninstall has to take it out of the queue, as it would
    // otherwise work on an install that is gone.
    rig.queue.manager->enqueue(EngineAppId, QStringLiteral("QuorEngine 1.4"), rig.queue.library,
                               ql::DownloadManager::Verify, QStringLiteral("1.4"));
    QSignalSpy settingsChanged(engine, &EngineLibrary::settingsChanged);
    engine->uninstall(QStringLiteral("1.4"));
    QVERIFY(!rig.queue.manager->contains(EngineAppId, QStringLiteral("1.4")));
    QVERIFY(!QFile::exists(dir + QStringLiteral("/QuorEngine.exe")));
    // Files the build does not list stay, and so does their folder.
    QCOMPARE(readFile(dir + QStringLiteral("/Saved/user.ini")), QByteArray("mine"));
    QVERIFY(!rig.queue.record(EngineAppId, QStringLiteral("1.4")));
    QVERIFY(!QDir(rig.queue.folder().appStateDir(EngineAppId, QStringLiteral("1.4"))).exists());
    // The stored default is cleared and not replaced: 1.2 is the default now through the fallback,
    // not as a stored choice. The whole change is announced with one signal.
    QCOMPARE(rig.queue.settings.engineDefaultLine, QString());
    QCOMPARE(settingsChanged.count(), 1);
    QCOMPARE(engine->defaultLine(), QStringLiteral("1.2"));
    QCOMPARE(linesOf(*engine), QStringList { QStringLiteral("1.2") });
    QVERIFY(rig.notices.isEmpty());

    // The empty install folder goes too.
    const QString dir12 = rig.queue.record(EngineAppId, QStringLiteral("1.2"))->installDir;
    engine->uninstall(QStringLiteral("1.2"));
    QVERIFY(!QDir(dir12).exists());
    QCOMPARE(engine->lines().size(), 0);

    // While the editor runs nothing is removed.
    EngineRig running;
    const QString runDir = running.install(QStringLiteral("1.4"));
    running.make();
    // The test does not poll after starting the editor: the refusal must hold without one, since
    // an editor can start between two polls.
    QVERIFY(running.startEditor(exeOf(runDir)));
    running.engine->uninstall(QStringLiteral("1.4"));
    QCOMPARE(running.notices.last(),
             QStringLiteral("Close QuorEngine 1.4 before uninstalling it."));
    QVERIFY(running.queue.record(EngineAppId, QStringLiteral("1.4")));
}

// Without a list of files the uninstall cannot tell the build's files from the user's. What
// happens then depends on the folder: files in it stop the uninstall with a notice, and a missing
// folder leaves just a record to forget.
void TestEngineLibrary::uninstallWithoutManifest()
{
    EngineRig rig;
    // Files on disk but no file list: the record stays and the notice names the folder.
    const QString dir = rig.install(QStringLiteral("1.4"), true, 1, QString(), false);
    // A record without files and without a list is forgotten: nothing stays behind.
    const QString empty = rig.install(QStringLiteral("1.2"), false, 0, QString(), false);
    QVERIFY(QDir(empty).removeRecursively());
    EngineLibrary *engine = rig.make();
    engine->uninstall(QStringLiteral("1.4"));
    QCOMPARE(rig.notices.size(), 1);
    QCOMPARE(rig.notices.last(),
             QStringLiteral(
                 "QuorEngine 1.4 was not uninstalled: its list of files could not be read, so %1 "
                 "was left as "
                 "it is. Select Verify to repair the install, or delete that folder yourself.")
                 .arg(QDir::toNativeSeparators(dir)));
    QVERIFY(rig.queue.record(EngineAppId, QStringLiteral("1.4")));
    QVERIFY(QFile::exists(dir + QStringLiteral("/QuorEngine.exe")));
    QVERIFY(!rowOf(*engine, QStringLiteral("1.4")).isEmpty());

    engine->uninstall(QStringLiteral("1.2"));
    // The count is still 1 from the refused uninstall above, so forgetting the record of 1.2 gave
    // no notice.
    QCOMPARE(rig.notices.size(), 1);
    QVERIFY(!rig.queue.record(EngineAppId, QStringLiteral("1.2")));
}

void TestEngineLibrary::uninstallRemoveFails()
{
    // Root may delete files whatever the folder's permissions say, so the failure this test needs
    // would not occur.
    if (geteuid() == 0)
        QSKIP("root deletes files from read-only folders; test.sh runs this as the unprivileged "
              "test user");
    EngineRig rig;
    const QString dir = rig.install(QStringLiteral("1.4"));
    rig.queue.settings.engineDefaultLine = QStringLiteral("1.4");
    EngineLibrary *engine = rig.make();
    // On POSIX, deleting a file needs write permission on its folder, not on the file. Without it
    // on "Engine", the version.txt inside cannot be removed, while read and execute still let the
    // folder be listed and entered.
    QVERIFY(QFile::setPermissions(dir + QStringLiteral("/Engine"),
                                  QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    engine->uninstall(QStringLiteral("1.4"));
    // Given back before the checks, because a failed check returns at once and the temporary
    // folder could then not be cleaned up.
    QFile::setPermissions(dir + QStringLiteral("/Engine"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(rig.notices, QStringList { QStringLiteral("cannot remove Engine/version.txt") });
    // Record and stored default outlive the failed removal, so the line stays listed and the
    // uninstall can be tried again.
    QVERIFY(rig.queue.record(EngineAppId, QStringLiteral("1.4")));
    QCOMPARE(rig.queue.settings.engineDefaultLine, QStringLiteral("1.4"));
}

namespace {

// Passes replacements on, and runs a hook at the first one: the moment a job commits.
class CommitHook final : public ql::platform::FileSystem
{
public:
    explicit CommitHook(std::function<void()> hook)
        : m_system(ql::platform::createSystemFileSystem())
        , m_hook(std::move(hook))
    {
    }
    bool replaceFile(const std::string &from, const std::string &to, std::string *error) override
    {
        // exchange() empties m_hook before the hook is called, so it runs once, and a replacement
        // made while it runs goes straight through. The hook comes before the replacement itself:
        // when it runs, the first file has not been moved yet.
        if (auto hook = std::exchange(m_hook, nullptr))
            hook();
        return m_system->replaceFile(from, to, error);
    }
    std::optional<std::uint64_t> freeSpace(const std::string &path) override
    {
        return m_system->freeSpace(path);
    }
    bool setExecuteBits(const std::string &path, unsigned bits, std::string *error) override
    {
        return m_system->setExecuteBits(path, bits, error);
    }

private:
    std::unique_ptr<ql::platform::FileSystem> m_system;
    std::function<void()> m_hook;
};

} // namespace

// Asks for an uninstall at the worst moment, while the job is moving its files into place. The
// uninstall must be refused with a notice and the commit must end whole; after that the same call
// has to work.
void TestEngineLibrary::uninstallWhileCommitting()
{
    EngineRig rig;
    // The download needs a signed-in session and a published build, unlike the tests that lay down
    // their records directly.
    QVERIFY(rig.queue.signInNow());
    ql::dev::ContentBuilder build = EngineRig::editorBuild(1403);
    rig.queue.publish(ql::dev::ManifestRoutes::EngineLine, QStringLiteral("1.4"), build,
                      QStringLiteral("1.4.3"));
    rig.catalogue.setLine(
        { QStringLiteral("1.4"), { QStringLiteral("stable") }, QStringLiteral("1.4.3"), 1403, 1 });
    EngineLibrary *engine = rig.make();
    QVERIFY(rig.refreshNow());
    // The commit runs on a pool thread: the uninstall is handed to the engine's own thread and
    // runs there while the commit waits in the middle of its moves.
    CommitHook hook([&] {
        const auto uninstall = [engine] {
            engine->uninstall(QStringLiteral("1.4"));
        };
        // A blocking queued call to the thread it is made from would wait for itself for good, so
        // on the engine's own thread the uninstall is called directly. From a pool thread the call
        // holds the commit until the uninstall has returned, and for that the engine's thread has
        // to go on handling events in waitDone().
        if (QThread::currentThread() == engine->thread())
            uninstall();
        else
            QMetaObject::invokeMethod(engine, uninstall, Qt::BlockingQueuedConnection);
    });
    rig.queue.manager->setFileSystem(&hook);
    engine->install(QStringLiteral("1.4"));
    rig.queue.manager->start();
    QVERIFY(rig.queue.waitDone());
    QCOMPARE(rig.queue.finished->count(), 1);
    QCOMPARE(rig.notices,
             QStringList { QStringLiteral("QuorEngine 1.4 is finishing an install step. Uninstall "
                                          "it when the download has finished.") });
    // The commit went through whole, and its install is still there to uninstall.
    const std::optional<ql::InstallRecord> record
        = rig.queue.record(EngineAppId, QStringLiteral("1.4"));
    QVERIFY(record && record->installed);
    QVERIFY(QFile::exists(exeOf(record->installDir)));
    // The hook is declared after the rig and is therefore destroyed before it, so the manager must
    // not keep the pointer.
    rig.queue.manager->setFileSystem(nullptr);
    engine->uninstall(QStringLiteral("1.4"));
    QVERIFY(!rig.queue.record(EngineAppId, QStringLiteral("1.4")));
}

namespace {

// Lets the first replacement of a commit through and refuses the rest, as a disk that fills up
// or a file taken by another program part-way through a commit does.
class FirstReplaceOnly final : public ql::platform::FileSystem
{
public:
    FirstReplaceOnly()
        : m_system(ql::platform::createSystemFileSystem())
    {
    }
    bool replaceFile(const std::string &from, const std::string &to, std::string *error) override
    {
        // exchange() returns the old value: false for the first call, which goes through, and true
        // from then on. Because it is atomic, exactly one replacement passes even if several
        // threads call at the same time.
        if (m_passed.exchange(true)) {
            // The caller may pass no place for the error text.
            if (error)
                *error = "the file is in use by another process";
            return false;
        }
        return m_system->replaceFile(from, to, error);
    }
    std::optional<std::uint64_t> freeSpace(const std::string &path) override
    {
        return m_system->freeSpace(path);
    }
    bool setExecuteBits(const std::string &path, unsigned bits, std::string *error) override
    {
        return m_system->setExecuteBits(path, bits, error);
    }

private:
    std::unique_ptr<ql::platform::FileSystem> m_system;
    std::atomic_bool m_passed = false;
};

} // namespace

// Leaves a first install half committed, then uninstalls it twice: once with the committed file in
// place, which must be refused, and once after the folder has been emptied, which must succeed.
void TestEngineLibrary::uninstallOfQueuedFirstInstallNamesTheFolder()
{
    EngineRig rig;
    QVERIFY(rig.queue.signInNow());
    ql::dev::ContentBuilder build = EngineRig::editorBuild(1403);
    rig.queue.publish(ql::dev::ManifestRoutes::EngineLine, QStringLiteral("1.4"), build,
                      QStringLiteral("1.4.3"));
    rig.catalogue.setLine(
        { QStringLiteral("1.4"), { QStringLiteral("stable") }, QStringLiteral("1.4.3"), 1403, 1 });
    EngineLibrary *engine = rig.make();
    QVERIFY(rig.refreshNow());
    // A first install whose commit stops after its first file: the entry fails, the record still
    // says "installing", and no list of files was saved.
    FirstReplaceOnly partCommit;
    rig.queue.manager->setFileSystem(&partCommit);
    engine->install(QStringLiteral("1.4"));
    rig.queue.manager->start();
    QVERIFY(rig.queue.waitDone());
    QCOMPARE(rig.queue.failed->count(), 1);
    rig.queue.manager->setFileSystem(nullptr);
    const std::optional<ql::InstallRecord> record
        = rig.queue.record(EngineAppId, QStringLiteral("1.4"));
    QVERIFY(record && !record->installed);
    // The missing list is the point of the set-up: with it the uninstall would know which files
    // belong to the build, and the refusal below would not arise.
    QVERIFY(!rig.queue.folder().loadSavedManifest(EngineAppId, rig.queue.config.trustKeys, nullptr,
                                                  QStringLiteral("1.4")));
    QCOMPARE(rig.queue.manager->entries().size(), 1);
    QCOMPARE(rig.queue.manager->entries().first().state, int(ql::QueueEntry::Failed));
    const QString dir = record->installDir;
    // Taken before the uninstall and compared afterwards. Hidden files are included, so that the
    // comparison also notices the loss of one of those.
    const QStringList committed
        = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QVERIFY(!committed.isEmpty());

    // Nothing tells the committed file from the user's: everything stays, and the notice says
    // where.
    rig.notices.clear();
    engine->uninstall(QStringLiteral("1.4"));
    QCOMPARE(rig.notices,
             QStringList {
                 QStringLiteral("QuorEngine 1.4 was not uninstalled: its list of files could not "
                                "be read, so %1 was left as it is. Select Verify to repair the "
                                "install, or delete that folder yourself.")
                     .arg(QDir::toNativeSeparators(dir)) });
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             committed);
    // A refused uninstall has to leave everything in step: the record, the failed queue entry and
    // the row with its folder are all still there, so a repair or another try can start from them.
    QVERIFY(rig.queue.record(EngineAppId, QStringLiteral("1.4")));
    QVERIFY(rig.queue.manager->contains(EngineAppId, QStringLiteral("1.4")));
    QVERIFY(!rowOf(*engine, QStringLiteral("1.4")).value(QStringLiteral("installDir")).isNull());

    // Once the user has emptied the folder, the uninstall takes the entry, the record and the
    // folder, and says nothing.
    QVERIFY(QDir(dir).removeRecursively());
    // The folder exists but is empty, unlike in uninstallWithoutManifest, where it is missing
    // altogether. An empty folder holds nothing that could be the user's, so it may go along with
    // the record.
    QVERIFY(QDir().mkpath(dir));
    engine->uninstall(QStringLiteral("1.4"));
    // Still the one notice from the refused try: the second uninstall added none.
    QCOMPARE(rig.notices.size(), 1);
    QVERIFY(!rig.queue.manager->contains(EngineAppId, QStringLiteral("1.4")));
    QVERIFY(!rig.queue.record(EngineAppId, QStringLiteral("1.4")));
    QVERIFY(!QDir(dir).exists());
}

// Starts real editors and reads back what they received. The manifest's launch text -a "b c" must
// arrive as the two arguments -a and b c, followed by the project if there is one.
void TestEngineLibrary::launchSplitsArguments()
{
    EngineRig rig;
    const QString dir = rig.install(QStringLiteral("1.4"), true, 1, QString(), true,
                                    QStringLiteral("-a \"b c\""));
    rig.queue.settings.engineDefaultLine = QStringLiteral("1.4");
    EngineLibrary *engine = rig.make();
    QSignalSpy changed(engine, &EngineLibrary::linesChanged);
    const QString project = rig.queue.dir.filePath(QStringLiteral("Projects/Orbit/Orbit.quorproj"));
    // An empty line stands for the default line, here 1.4.
    engine->launch(QString(), project);
    // Noted before the wait, so the rig knows of the started editor even if the wait below fails
    // and ends the test.
    rig.startedEditors.append(exeOf(dir));
    // The editor is a separate process that writes its line some time after launch() has returned,
    // hence the wait of up to 10 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(runsIn(dir).size(), 1, 10000);
    const QJsonObject run = runsIn(dir).first();
    QCOMPARE(argsOf(run),
             (QStringList { QStringLiteral("-a"), QStringLiteral("b c"),
                            QStringLiteral("--project=") + QDir::toNativeSeparators(project) }));
    // Both paths are cleaned so that a difference in spelling alone does not matter. The working
    // folder counts because the editor writes its record of starts there.
    QCOMPARE(QDir::cleanPath(run.value(QLatin1String("cwd")).toString()), QDir::cleanPath(dir));
    // The poll after the start sees it running.
    QTRY_COMPARE_WITH_TIMEOUT(
        rowOf(*engine, QStringLiteral("1.4")).value(QStringLiteral("running")).toBool(), true,
        10000);
    QVERIFY(rig.notices.isEmpty());

    // Without a project: the manifest's arguments alone.
    QVERIFY(rig.quitEditor(exeOf(dir)));
    engine->launch(QStringLiteral("1.4"));
    rig.startedEditors.append(exeOf(dir));
    // The count reaches 2 because the editor adds a line for each start to the same file; the new
    // run is the last one.
    QTRY_COMPARE_WITH_TIMEOUT(runsIn(dir).size(), 2, 10000);
    QCOMPARE(argsOf(runsIn(dir).last()),
             (QStringList { QStringLiteral("-a"), QStringLiteral("b c") }));

    // An engine copy gets the project alone and is started in its folder.
    const QString copy = rig.copyFolder(QStringLiteral("c13"));
    rig.addCopy(QStringLiteral("native"), QStringLiteral("1.3.1"), copy);
    // The copy was registered after make(), so the library has to look for it before it can be
    // launched.
    engine->poll();
    engine->launch(QStringLiteral("1.3"), project);
    rig.startedEditors.append(exeOf(copy));
    QTRY_COMPARE_WITH_TIMEOUT(runsIn(copy).size(), 1, 10000);
    QCOMPARE(argsOf(runsIn(copy).first()),
             QStringList { QStringLiteral("--project=") + QDir::toNativeSeparators(project) });
}

// Each line is broken in its own way, because the notice has to name the right remedy: install
// first, verify, or just that the program could not start.
void TestEngineLibrary::launchFailures()
{
    EngineRig rig;
    EngineLibrary *engine = rig.make();
    engine->launch(QString());
    QCOMPARE(rig.notices.last(), QStringLiteral("Install QuorEngine first."));

    rig.install(QStringLiteral("1.1"), false);
    const QString noManifest = rig.install(QStringLiteral("1.2"), true, 1, QString(), false);
    const QString badSignature = rig.install(QStringLiteral("1.3"));
    const QString missingExe = rig.install(QStringLiteral("1.5"));
    // The record and the signed list are still good here, so the launch gets as far as starting
    // the program and fails there.
    QVERIFY(QFile::remove(exeOf(missingExe)));
    // A saved manifest whose signature no longer matches its bytes.
    const QString saved = rig.queue.folder().appStateDir(EngineAppId, QStringLiteral("1.3"))
        + QStringLiteral("/manifest.json");
    QJsonObject object = QJsonDocument::fromJson(readFile(saved)).object();
    QByteArray manifest
        = QByteArray::fromBase64(object.value(QLatin1String("manifest")).toString().toLatin1());
    // The new name has the same length and leaves the JSON well formed, so the manifest would
    // parse. What no longer fits is the signature, which is kept from the old bytes.
    manifest.replace("QuorEngine.exe", "QuorEngine.exf");
    object.insert(QStringLiteral("manifest"), QString::fromLatin1(manifest.toBase64()));
    QVERIFY(writeFile(saved, QJsonDocument(object).toJson()));
    engine->rebuild();

    engine->launch(QStringLiteral("1.1"));
    QCOMPARE(rig.notices.last(), QStringLiteral("Install QuorEngine first."));
    engine->launch(QStringLiteral("1.2"));
    QCOMPARE(rig.notices.last(),
             QStringLiteral("This QuorEngine install is damaged. Select Verify to restore it."));
    engine->launch(QStringLiteral("1.3"));
    QCOMPARE(rig.notices.last(),
             QStringLiteral("The download manifest failed its signature check."));
    engine->launch(QStringLiteral("1.5"));
    QCOMPARE(rig.notices.last(), QStringLiteral("QuorEngine 1.5 could not start."));
    engine->launch(QStringLiteral("2.0"));
    QCOMPARE(rig.notices.last(), QStringLiteral("Install QuorEngine first."));

    // A copy whose program is no longer runnable names its version.
    const QString copy = rig.copyFolder(QStringLiteral("c17"));
    rig.addCopy(QStringLiteral("native"), QStringLiteral("1.7.4"), copy);
    engine->poll();
    // Overwritten after the poll has found the copy, so the line is listed and the failure comes
    // from the start itself. The notice names the copy's full version 1.7.4, where an installed
    // line is named by its line.
    QVERIFY(writeFile(exeOf(copy), "not a program"));
    engine->launch(QStringLiteral("1.7"));
    QCOMPARE(rig.notices.last(), QStringLiteral("QuorEngine 1.7.4 could not start."));
}

// Follows one update from "held back" to "installed". The running editor puts its line's key among
// the queue's blocked slots, the queued update waits, and the poll after the editor has quit lifts
// the block.
void TestEngineLibrary::pollHoldsBackUpdates()
{
    EngineRig rig;
    QVERIFY(rig.queue.signInNow());
    const QString dir = rig.install(QStringLiteral("1.4"), true, 1400);
    ql::dev::ContentBuilder build = EngineRig::editorBuild(1403);
    rig.queue.publish(ql::dev::ManifestRoutes::EngineLine, QStringLiteral("1.4"), build,
                      QStringLiteral("1.4.3"));
    rig.catalogue.setLine(
        { QStringLiteral("1.4"), { QStringLiteral("stable") }, QStringLiteral("1.4.3"), 1403, 1 });
    // Keeps the refresh from queueing the update by itself, so that the queue is still empty when
    // update() is called further down.
    rig.queue.settings.engineAutoUpdate = false;
    EngineLibrary *engine = rig.make();
    QVERIFY(rig.refreshNow());
    QCOMPARE(
        rowOf(*engine, QStringLiteral("1.4")).value(QStringLiteral("updateAvailable")).toBool(),
        true);

    QVERIFY(rig.startEditor(exeOf(dir)));
    QSignalSpy changed(engine, &EngineLibrary::linesChanged);
    engine->poll();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(engine->runningLines(), QSet<QString> { QStringLiteral("1.4") });
    QCOMPARE(rowOf(*engine, QStringLiteral("1.4")).value(QStringLiteral("running")).toBool(), true);
    // The blocked set holds keys made of app id and line, not bare line names, because the queue
    // serves other apps as well.
    const QString key = ql::slotKey(EngineAppId, QStringLiteral("1.4"));
    QCOMPARE(ql::BlockedSlots::of(rig.queue.manager.get())->all(), QSet<QString> { key });
    // An unchanged poll hands nothing on and rebuilds nothing.
    engine->poll();
    QCOMPARE(changed.count(), 1);

    // Another owner's part survives the engine's changes.
    ql::BlockedSlots::of(rig.queue.manager.get())
        ->setPart(QStringLiteral("sample"), { QStringLiteral("77@sample") });

    engine->update(QStringLiteral("1.4"));
    rig.queue.manager->start();
    // Lets waiting events run, so the manager gets its chance to begin. An empty active slot then
    // means that the job is held back, not that it had no time to start.
    QTest::qWait(0);
    QVERIFY(rig.queue.manager->activeSlot().isEmpty());
    QCOMPARE(rig.queue.finished->count(), 0);

    QVERIFY(rig.quitEditor(exeOf(dir)));
    engine->poll();
    QCOMPARE(engine->runningLines(), QSet<QString>());
    // The engine takes back its own key and leaves the part set under "sample" in place.
    QCOMPARE(ql::BlockedSlots::of(rig.queue.manager.get())->all(),
             QSet<QString> { QStringLiteral("77@sample") });
    // start() is not called again: lifting the block has to set the waiting queue going by itself.
    QVERIFY(rig.queue.waitDone());
    QCOMPARE(rig.queue.finished->count(), 1);
    QCOMPARE(rig.queue.record(EngineAppId, QStringLiteral("1.4"))->buildId, 1403);
}

// The editor is started before the library exists, so the constructor has to look for running
// editors itself. If it waited for the first poll(), a queued update could begin on files in use.
void TestEngineLibrary::pollAtConstruction()
{
    EngineRig rig;
    const QString dir = rig.install(QStringLiteral("1.4"));
    QVERIFY(rig.startEditor(exeOf(dir)));
    rig.make();
    // Held back from the first moment: an update restored from the saved queue waits.
    QCOMPARE(ql::BlockedSlots::of(rig.queue.manager.get())->all(),
             QSet<QString> { ql::slotKey(EngineAppId, QStringLiteral("1.4")) });
    QCOMPARE(rowOf(*rig.engine, QStringLiteral("1.4")).value(QStringLiteral("running")).toBool(),
             true);
}

// Says which registry entries count as an engine copy. Three roots are read, the version needs
// three numeric parts, and the program must be in the folder; an entry that fails a condition is
// left out.
void TestEngineLibrary::copies_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("withProgram");
    QTest::addColumn<QString>("line"); // empty: not listed
    QTest::addRow("native view") << "native"
                                 << "1.4.2" << true << "1.4";
    QTest::addRow("64-bit view") << "64"
                                 << "1.4.2" << true << "1.4";
    QTest::addRow("32-bit view") << "32"
                                 << "1.4.2" << true << "1.4";
    QTest::addRow("blanks around") << "native"
                                   << "  1.4.2 " << true << "1.4";
    // The line is cut from the version as written. "01.4" stays so until it meets a catalogue line
    // of the same number, as rowsOrderAndLocalOnly shows.
    QTest::addRow("leading zeros kept") << "64"
                                        << "01.4.2" << true << "01.4";
    QTest::addRow("two parts") << "native"
                               << "1.4" << true << "";
    QTest::addRow("suffix") << "native"
                            << "1.4.2-beta" << true << "";
    QTest::addRow("five digits") << "native"
                                 << "12345.1.1" << true << "";
    QTest::addRow("no program") << "native"
                                << "1.4.2" << false << "";
}

void TestEngineLibrary::copies()
{
    QFETCH(QString, root);
    QFETCH(QString, version);
    QFETCH(bool, withProgram);
    QFETCH(QString, line);
    EngineRig rig;
    QString folder = withProgram ? rig.copyFolder(QStringLiteral("c"))
                                 : rig.queue.dir.filePath(QStringLiteral("empty"));
    // Creates the folder for the case without a program, so that the entry is refused for the
    // missing program and not for a missing folder. For an existing folder mkpath does nothing.
    QDir().mkpath(folder);
    // Registers the folder with a detour in its path: "c/./sub/../" has to be reported as "c".
    // Otherwise one folder written in two ways would pass for two copies.
    rig.addCopy(root, version, folder + QStringLiteral("/./sub/../"));
    EngineLibrary *engine = rig.make();
    const QList<StandaloneEngine> found = engine->externalCopies();
    if (line.isEmpty()) {
        QVERIFY(found.isEmpty());
        return;
    }
    QCOMPARE(found.size(), 1);
    QCOMPARE(found[0].version, version.trimmed());
    QCOMPARE(found[0].line, line);
    QCOMPARE(found[0].installDir, QDir::toNativeSeparators(folder));
    QCOMPARE(found[0].exePath,
             QDir::toNativeSeparators(folder + QStringLiteral("/QuorEngine.exe")));
    QCOMPARE(rowOf(*engine, line).value(QStringLiteral("external")).toBool(), true);
}

// Three entries point to two folders: 1.9.5 and 1.11.0 share one that differs only in letter case,
// which names the same folder on Windows. The entry from the earlier root stays, so 1.11.0 drops
// out although it is the newest, and 1.10.0 comes before 1.9.5.
void TestEngineLibrary::copiesOnePerFolderNewestFirst()
{
    EngineRig rig;
    const QString a = rig.copyFolder(QStringLiteral("Engine"));
    const QString b = rig.copyFolder(QStringLiteral("Old"));
    rig.addCopy(QStringLiteral("native"), QStringLiteral("1.9.5"), b);
    rig.addCopy(QStringLiteral("64"), QStringLiteral("1.10.0"), a);
    // The same folder in other letter case: one copy, from the earlier root.
    rig.addCopy(QStringLiteral("32"), QStringLiteral("1.11.0"),
                b.toUpper() == b ? b : b.left(b.size() - 3) + QStringLiteral("OLD"));
    EngineLibrary *engine = rig.make();
    QStringList versions;
    for (const StandaloneEngine &copy : engine->externalCopies())
        versions.append(copy.version);
    QCOMPARE(versions, (QStringList { QStringLiteral("1.10.0"), QStringLiteral("1.9.5") }));
}

// The uninstall command does not appear in a row, so a change to it must not rebuild the list or
// signal anything. The new command still has to be stored, because an uninstall uses it.
void TestEngineLibrary::copyRescanIgnoresUninstallString()
{
    EngineRig rig;
    const QString folder = rig.copyFolder(QStringLiteral("c"));
    rig.addCopy(QStringLiteral("native"), QStringLiteral("1.4.2"), folder, QStringLiteral("a"));
    EngineLibrary *engine = rig.make();
    QSignalSpy changed(engine, &EngineLibrary::linesChanged);
    rig.addCopy(QStringLiteral("native"), QStringLiteral("1.4.2"), folder, QStringLiteral("b"));
    QCOMPARE(engine->rescanExternal(), false);
    QCOMPARE(engine->externalCopies().first().uninstallCommand, QStringLiteral("b"));
    engine->poll();
    QCOMPARE(changed.count(), 0);
    rig.addCopy(QStringLiteral("native"), QStringLiteral("1.4.3"), folder, QStringLiteral("b"));
    engine->poll();
    // A new version does appear in the row, so this poll announces a change, the first one since
    // the spy was set.
    QCOMPARE(changed.count(), 1);
}

// A copy is removed by its own uninstaller, which is started only if the registered command names
// an existing program directly in the copy's folder. Otherwise the user is sent to the Windows
// settings.
void TestEngineLibrary::uninstallCopy()
{
    EngineRig rig;
    const QString folder = rig.copyFolder(QStringLiteral("c"));
    const QString marker = rig.queue.dir.filePath(QStringLiteral("uninstalled.txt"));
    // Stands in for the uninstaller: it writes its working folder and then its arguments to the
    // marker file, one line each.
    const QString uninstaller = ql::test::writeScript(
        folder + QStringLiteral("/unins000.exe"),
        "pwd > \"" + marker.toUtf8() + "\"; echo \"$@\" >> \"" + marker.toUtf8() + "\"");
    const QString nested
        = ql::test::writeScript(folder + QStringLiteral("/sub/unins000.exe"), "exit 0");
    QVERIFY(!uninstaller.isEmpty() && !nested.isEmpty());

    // The uninstaller lies in the copy's folder: started there with its arguments.
    rig.addCopy(
        QStringLiteral("native"), QStringLiteral("1.4.2"), folder,
        QStringLiteral("\"%1\" /SILENT \"/LOG=a b\"").arg(QDir::toNativeSeparators(uninstaller)));
    EngineLibrary *engine = rig.make();
    engine->uninstall(QStringLiteral("1.4"));
    // Waits for two line ends, the folder's and the arguments', so that the file is not read half
    // written.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(marker).count('\n') == 2, 10000);
    // pwd may print the folder with symbolic links resolved, so the canonical path is expected.
    // The quotes of the command do not reach the program.
    QCOMPARE(readFile(marker), QDir(folder).canonicalPath().toUtf8() + "\n/SILENT /LOG=a b\n");
    QVERIFY(rig.notices.isEmpty());

    const QString refused
        = QStringLiteral("Uninstall QuorEngine 1.4.2 from Windows Settings > Apps.");
    // The commands that must be refused, in turn: a program in a subfolder of the copy, no command
    // at all, a program outside the folder, and a file that does not exist.
    for (const QString &command :
         { QStringLiteral("\"%1\"").arg(nested), QString(), QStringLiteral("/bin/true"),
           QStringLiteral("\"%1/missing.exe\"").arg(folder) }) {
        rig.addCopy(QStringLiteral("native"), QStringLiteral("1.4.2"), folder, command);
        engine->rescanExternal();
        rig.notices.clear();
        engine->uninstall(QStringLiteral("1.4"));
        QCOMPARE(rig.notices, QStringList { refused });
    }

    // The last command registered is one that gets refused, yet the notice expected now is the one
    // about closing the editor: the running check comes first.
    QVERIFY(rig.startEditor(exeOf(folder)));
    rig.notices.clear();
    engine->uninstall(QStringLiteral("1.4"));
    QCOMPARE(rig.notices,
             QStringList { QStringLiteral("Close QuorEngine 1.4 before uninstalling it.") });
}

// A running program is recognised by the system refusing to open its file for writing. The test
// goes through the states in order: missing file, idle, running, quit, and last a file that cannot
// be written for another reason.
void TestEngineLibrary::runningTest()
{
    EngineRig rig;
    const QString folder = rig.copyFolder(QStringLiteral("run"));
    QVERIFY(!isExeLocked(folder + QStringLiteral("/missing.exe")));
    QVERIFY(!isExeLocked(exeOf(folder)));
    QVERIFY(rig.startEditor(exeOf(folder)));
    QVERIFY(isExeLocked(exeOf(folder)));
    QVERIFY(rig.quitEditor(exeOf(folder)));
    QVERIFY(!isExeLocked(exeOf(folder)));
    // Root can open a read-only file for writing, so the last case would not put the function to
    // the test.
    if (geteuid() == 0)
        QSKIP("root opens read-only files for writing; test.sh runs this as the unprivileged test "
              "user");
    // A read-only program file refuses the read-write open, yet does not run.
    QVERIFY(QFile::setPermissions(exeOf(folder), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QVERIFY(!isExeLocked(exeOf(folder)));
}

void TestEngineLibrary::demoLineInstallsAndStarts()
{
    // The local service's own demo lines, installed through the queue and started as a user
    // would: the editor built for this platform runs from the installed files.
    EngineRig rig;
    QVERIFY(rig.queue.signInNow());
    QString error;
    QVERIFY2(ql::dev::publishEngineDemo(rig.catalogue, *rig.queue.routes, *rig.queue.mirror,
                                        rig.queue.key, QStringLiteral("ql1"),
                                        enginetest::editorProgram(), &error),
             qPrintable(error));
    EngineLibrary *engine = rig.make();
    // Passes the finished install on to the library. Without this connection onLineInstalled would
    // not be called and 1.4 would not be stored as the default.
    connect(rig.queue.manager.get(), &ql::DownloadManager::installFinished, engine,
            [engine](qlonglong, const QString &slot) { engine->onLineInstalled(slot); });
    QVERIFY(rig.refreshNow());
    QCOMPARE(linesOf(*engine), (QStringList { QStringLiteral("1.4"), QStringLiteral("1.2") }));
    engine->setChannel(QStringLiteral("beta"));
    // No new request is made: the catalogue already held contains the beta lines too, and the
    // channel decides which of them get a row.
    QCOMPARE(linesOf(*engine),
             (QStringList { QStringLiteral("2.0"), QStringLiteral("1.5"), QStringLiteral("1.4"),
                            QStringLiteral("1.2") }));
    engine->install(QStringLiteral("1.4"));
    rig.queue.manager->start();
    QVERIFY(rig.queue.waitDone());
    QCOMPARE(rig.queue.finished->count(), 1);
    QCOMPARE(engine->defaultLine(), QStringLiteral("1.4"));
    const QVariantMap row = rowOf(*engine, QStringLiteral("1.4"));
    QCOMPARE(row.value(QStringLiteral("installed")).toBool(), true);
    QCOMPARE(row.value(QStringLiteral("installedVersion")).toString(), QStringLiteral("1.4.3"));
    QCOMPARE(row.value(QStringLiteral("updateAvailable")).toBool(), false);
    const QString dir = rig.queue.record(EngineAppId, QStringLiteral("1.4"))->installDir;
    const QString project = rig.queue.dir.filePath(QStringLiteral("Orbit/Orbit.quorproj"));
    // With no line named, the default set by the finished install is started, so this also checks
    // the way from the queue's signal to the launch.
    engine->launch(QString(), project);
    rig.startedEditors.append(exeOf(dir));
    QTRY_COMPARE_WITH_TIMEOUT(runsIn(dir).size(), 1, 10000);
    // The first two arguments come from the demo's manifest, and the project follows them.
    QCOMPARE(argsOf(runsIn(dir).first()),
             (QStringList { QStringLiteral("--log-level"), QStringLiteral("info"),
                            QStringLiteral("--project=") + QDir::toNativeSeparators(project) }));
    QTRY_COMPARE_WITH_TIMEOUT(
        rowOf(*engine, QStringLiteral("1.4")).value(QStringLiteral("running")).toBool(), true,
        10000);
    QVERIFY(rig.notices.isEmpty());
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestEngineLibrary)
#include "tst_enginelibrary.moc"
