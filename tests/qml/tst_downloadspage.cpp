/*
 * Drives the DownloadsPage QML item against a shared fake app and checks both what the page shows
 * and which app calls its buttons make. A test puts queue entries and a job map into QmlFakes,
 * loads the page into a QmlWindow, finds items by name and compares their text, colour, size or
 * state. Clicks come back as lines in the fake's log, in the order they were made. Several tests
 * change the fake again after loading, to check that the page follows without being reloaded.
 */
#include "tests/support/itemtree.h"
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QPointer>
#include <QTest>

using ql::test::itemNamed;
using ql::test::itemsNamed;
using ql::test::QmlFakes;
using ql::test::QmlWindow;
using ql::test::textOf;
using ql::test::visibleItemsNamed;

namespace {

// Builds one queue entry as the fake app hands it to the page. The status numbers used here are 0
// queued, 1 active, 2 paused and 3 failed, as the row names in rows_data show. Kind stays 0, and
// the slot is an empty string unless a test gives one; the page tells entries apart by appId and
// slot together.
QVariantMap entry(qlonglong appId, const QString &title, int status, const QString &slot = {},
                  const QString &error = {})
{
    return { { u"appId"_qs, appId }, { u"slot"_qs, slot },     { u"title"_qs, title },
             { u"kind"_qs, 0 },      { u"status"_qs, status }, { u"error"_qs, error } };
}

// Builds the map of the running job. Figures that a test leaves out are absent from the map rather
// than zero, which lets the tests check how the page reads missing ones. Slot and kind are fixed
// here; a test that needs others inserts them into the result.
QVariantMap job(qlonglong appId, const QString &title, const QString &state,
                const QVariantMap &figures = {})
{
    QVariantMap map { { u"appId"_qs, appId },
                      { u"slot"_qs, QString() },
                      { u"title"_qs, title },
                      { u"kind"_qs, 0 },
                      { u"state"_qs, state } };
    // The figures go in last, so a figure named like one of the base keys would replace the base
    // value.
    for (auto it = figures.cbegin(); it != figures.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

} // namespace

// The downloads page: its three pictures, the running job's headline, readout, legend and
// buttons, the list of the other entries with every action, and a list that keeps its scroll
// position and focus while the job ticks.
class TestDownloadsPage : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls init before every test function and before every data row. The fake is one
    // instance for the whole program, so without the reset a queue, a job or logged calls from one
    // test would show up in the next.
    void init() { QmlFakes::instance().reset(); }

    void emptyQueue();
    // QTest runs a slot whose name ends in _data first to fill the table, then runs the slot of
    // the same name once per row. Both names must change together, or the test finds no columns to
    // fetch.
    void headline_data();
    void headline();
    void readout_data();
    void readout();
    void startingEntry();
    void legendAndChunks();
    void legendStaysInPlaceAcrossTicks();
    void jobButtons_data();
    void jobButtons();
    void rows_data();
    void rows();
    void rowActions();
    void moveUpFollowsTheQueueHead();
    void listHeight();
    void listKeepsScrollAndFocusAcrossTicks();
    void textsArePlain();

private:
    // The height limits in legendAndChunks and listHeight are chosen against this window size:
    // more than 400 and more than 600 out of 780. Changing the size means checking those numbers
    // again.
    static void load(QmlWindow &w) { QVERIFY(w.loadItem(u"DownloadsPage"_qs, { 1240, 780 })); }
};

void TestDownloadsPage::emptyQueue()
{
    QmlWindow w;
    load(w);
    QVERIFY(w.item(u"downloadsEmpty"_qs)->isVisible());
    QVERIFY(!w.item(u"downloadsContent"_qs)->isVisible());
    // The two texts are found by position, so the heading has to stay the first child and the hint
    // the second. value() gives a null pointer when a child is missing, where at() would assert.
    const QStringList texts { textOf(w.item(u"downloadsEmpty"_qs)->childItems().value(0)),
                              textOf(w.item(u"downloadsEmpty"_qs)->childItems().value(1)) };
    QCOMPARE(
        texts,
        QStringList({ u"Nothing is downloading"_qs, u"Installs and updates appear here."_qs }));
}

void TestDownloadsPage::headline_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("headline");
    // QTest stores a const char * cell as a QString, so plain literals fit the QString columns.
    QTest::addRow("install downloading") << "Downloading" << 0 << "Downloading";
    QTest::addRow("update downloading") << "Downloading" << 1 << "Updating";
    QTest::addRow("verify downloading") << "Downloading" << 2 << "Repairing";
    // A kind other than 1 or 2 falls back to the plain word. The rows for later states carry
    // different kinds as well, to show that kind matters only while downloading.
    QTest::addRow("odd kind downloading") << "Downloading" << 5 << "Downloading";
    QTest::addRow("assembling") << "Assembling" << 1 << "Building files";
    QTest::addRow("verifying") << "Verifying" << 2 << "Checking files";
    QTest::addRow("committing") << "Committing" << 0 << "Finishing";
    // These rows use kind 1 on purpose: if the page looked at the kind before the state, they
    // would read "Updating" instead of "Starting".
    for (const char *state : { "Starting", "Idle", "Planning", "Paused", "Finished", "Failed" })
        QTest::addRow("%s", state) << state << 1 << "Starting";
}

void TestDownloadsPage::headline()
{
    QFETCH(QString, state);
    QFETCH(int, kind);
    QFETCH(QString, headline);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setQueue({ entry(7, u"Game"_qs, 1) });
    QVariantMap running = job(7, u"Game"_qs, state);
    // job() has already stored kind 0; insert replaces that value with the one from the data row.
    running.insert(u"kind"_qs, kind);
    fakes.app.setActive(running, {});
    QmlWindow w;
    load(w);
    QCOMPARE(textOf(w.item(u"jobHeadline"_qs)), headline);
    QCOMPARE(textOf(w.item(u"jobTitle"_qs)), u"Game"_qs);
}

void TestDownloadsPage::readout_data()
{
    // The fake formats bytes as "N B" and durations as "N s" (empty below 0).
    QTest::addColumn<QVariantMap>("figures");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("readout");
    // The page puts five spaces between the parts of the readout. A part that is left out takes
    // its gap with it, so no expected text ends in spaces.
    const QString gap(5, u' ');
    QTest::addRow("downloading") << QVariantMap { { u"downloaded"_qs, 1200 },
                                                  { u"downloadTotal"_qs, 3400 },
                                                  { u"speed"_qs, 125.0 },
                                                  { u"eta"_qs, 240 } }
                                 << "Downloading"
                                 << u"1200 B of 3400 B"_qs + gap + u"125 B/s"_qs + gap
            + u"240 s left"_qs;
    // An eta of -1 means there is no estimate: the time part goes, while a speed of 0 is still
    // shown as "0 B/s".
    QTest::addRow("no estimate") << QVariantMap { { u"downloaded"_qs, 1200 },
                                                  { u"downloadTotal"_qs, 3400 },
                                                  { u"speed"_qs, 0.0 },
                                                  { u"eta"_qs, -1 } }
                                 << "Downloading" << u"1200 B of 3400 B"_qs + gap + u"0 B/s"_qs;
    // Zero seconds is a real estimate, unlike -1, so "0 s left" must appear. This row catches a
    // check that treats 0 as missing.
    QTest::addRow("estimate zero")
        << QVariantMap { { u"downloaded"_qs, 3400 },
                         { u"downloadTotal"_qs, 3400 },
                         { u"speed"_qs, 10.0 },
                         { u"eta"_qs, 0 } }
        << "Downloading" << u"3400 B of 3400 B"_qs + gap + u"10 B/s"_qs + gap + u"0 s left"_qs;
    // With neither figure present, downloaded reads as 0 and the total as unknown, giving "0 B"
    // and not "0 B of 0 B". The eta is still given as -1 here, so the row says nothing about a
    // missing eta.
    QTest::addRow("missing figures read as zero")
        << QVariantMap { { u"eta"_qs, -1 } } << "Downloading" << u"0 B"_qs + gap + u"0 B/s"_qs;
    // While building or checking files the page reads written, writeTotal and writeSpeed instead
    // of the download figures. The eta of 3 is given here to show that these states leave the time
    // out.
    QTest::addRow("assembling") << QVariantMap { { u"written"_qs, 50 },
                                                 { u"writeTotal"_qs, 900 },
                                                 { u"writeSpeed"_qs, 30.0 },
                                                 { u"eta"_qs, 3 } }
                                << "Assembling" << u"50 B of 900 B"_qs + gap + u"disk 30 B/s"_qs;
    QTest::addRow("verifying") << QVariantMap {
        { u"written"_qs, 70 }, { u"writeTotal"_qs, 100 }, { u"writeSpeed"_qs, 5.0 }
    } << "Verifying" << u"70 B of 100 B"_qs + gap + u"disk 5 B/s"_qs;
    // Before the job has planned it knows no total: never "of 0 B".
    QTest::addRow("verifying before the plan") << QVariantMap {
        { u"written"_qs, 3100 }, { u"writeTotal"_qs, 0 }, { u"writeSpeed"_qs, 40.0 }
    } << "Verifying" << u"3100 B"_qs + gap + u"disk 40 B/s"_qs;
    QTest::addRow("downloading before a total") << QVariantMap { { u"downloaded"_qs, 10 },
                                                                 { u"downloadTotal"_qs, 0 },
                                                                 { u"speed"_qs, 2.0 },
                                                                 { u"eta"_qs, -1 } }
                                                << "Downloading" << u"10 B"_qs + gap + u"2 B/s"_qs;
    // Here, and in the paused row below, a figure is present but the readout stays empty, so the
    // state decides and not the lack of data.
    QTest::addRow("committing") << QVariantMap { { u"written"_qs, 5 } } << "Committing"
                                << QString();
    QTest::addRow("paused") << QVariantMap { { u"downloaded"_qs, 5 } } << "Paused" << QString();
    QTest::addRow("starting") << QVariantMap() << "Starting" << QString();
}

void TestDownloadsPage::readout()
{
    QFETCH(QVariantMap, figures);
    QFETCH(QString, state);
    QFETCH(QString, readout);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setQueue({ entry(7, u"Game"_qs, 1) });
    fakes.app.setActive(job(7, u"Game"_qs, state, figures), {});
    QmlWindow w;
    load(w);
    QCOMPARE(textOf(w.item(u"jobReadout"_qs)), readout);
}

void TestDownloadsPage::startingEntry()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setQueue({ entry(7, u"Game"_qs, 1) });
    // No job yet: only the queue row's keys and "Starting".
    fakes.app.setActive(job(7, u"Game"_qs, u"Starting"_qs), {});
    QmlWindow w;
    load(w);
    QVERIFY(w.item(u"jobPanel"_qs)->isVisible());
    QCOMPARE(textOf(w.item(u"jobHeadline"_qs)), u"Starting"_qs);
    // There is nothing to pause before the job exists, but the user can already take the entry
    // back.
    QVERIFY(!w.item(u"jobPause"_qs)->isEnabled());
    QVERIFY(w.item(u"jobCancel"_qs)->isEnabled());
    // The counts are absent from the job map, so the legend, the map and the accessible name must
    // all fall back to zero or empty rather than show "undefined" or "NaN".
    QCOMPARE(w.item(u"jobChunks"_qs)->property("states").toByteArray(), QByteArray());
    QStringList legend;
    for (QQuickItem *item : itemsNamed(w.subject(), u"legendEntry"_qs))
        legend += textOf(item);
    QCOMPARE(legend,
             QStringList({ u"0 already on your disk"_qs, u"0 downloaded"_qs, u"0 to go"_qs }));
    QCOMPARE(textOf(w.item(u"jobReadout"_qs)), QString());
    QCOMPARE(ql::test::accessibleName(w.item(u"jobChunks"_qs)), u"0 of 0 pieces ready"_qs);
    // A queue holding only the running entry lists nothing under the panel.
    QVERIFY(!w.item(u"queueList"_qs)->isVisible());
}

void TestDownloadsPage::legendAndChunks()
{
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setQueue({ entry(7, u"Game"_qs, 1) });
    // The length is given because the data holds a zero byte: without it the array would end after
    // two bytes. The page has to hand these bytes to the map unchanged.
    const QByteArray chunks("\x01\x02\x00\x02", 4);
    fakes.app.setActive(job(7, u"Game"_qs, u"Downloading"_qs,
                            { { u"chunksTotal"_qs, 12000 },
                              { u"chunksReused"_qs, 240 },
                              { u"chunksFetched"_qs, 1760 },
                              { u"eta"_qs, -1 } }),
                        chunks);
    QmlWindow w;
    load(w);
    // The last entry is worked out from the other counts: 12000 - 240 - 1760 = 10000 to go. The
    // accessible name below adds the two ready counts instead: 240 + 1760 = 2000. Neither comes
    // from the four state bytes, which do not match the totals here.
    QStringList legend;
    for (QQuickItem *item : itemsNamed(w.subject(), u"legendEntry"_qs))
        legend += textOf(item);
    // Numbers without grouping.
    QCOMPARE(
        legend,
        QStringList({ u"240 already on your disk"_qs, u"1760 downloaded"_qs, u"10000 to go"_qs }));
    QQuickItem *map = w.item(u"jobChunks"_qs);
    QCOMPARE(map->property("states").toByteArray(), chunks);
    QCOMPARE(map->property("fill").toBool(), true);
    QCOMPARE(map->property("cellSize").toInt(), 8);
    QCOMPARE(map->property("gap").toInt(), 3);
    QCOMPARE(map->property("reusedColor").value<QColor>(), QColor(u"#F2B01E"_qs));
    QCOMPARE(map->property("fetchedColor").value<QColor>(), QColor(u"#22B8A7"_qs));
    QCOMPARE(map->property("pendingColor").value<QColor>(), QColor(u"#443A4C"_qs));
    QCOMPARE(ql::test::accessibleName(map), u"2000 of 12000 pieces ready"_qs);
    // The map takes the height the list leaves.
    QVERIFY(map->height() > 400);
}

void TestDownloadsPage::legendStaysInPlaceAcrossTicks()
{
    // The legend sits in a layout: entries rebuilt at every tick were deleted under the
    // layout's feet, which crashed the window now and then while a download ran.
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setQueue({ entry(7, u"Game"_qs, 1) });
    // Each tick replaces the whole job map, although only the fetched count differs. The first one
    // runs before the page is loaded, so the legend already exists when its items are collected.
    const auto tick = [&](int fetched) {
        fakes.app.setActive(job(7, u"Game"_qs, u"Downloading"_qs,
                                { { u"chunksTotal"_qs, 10 }, { u"chunksFetched"_qs, fetched } }),
                            {});
    };
    tick(0);
    QmlWindow w;
    load(w);
    // A QPointer turns null when its item is deleted, so the check after the ticks can tell a kept
    // entry from one rebuilt in the same place. Plain pointers would be left dangling.
    QList<QPointer<QQuickItem>> entries;
    for (QQuickItem *item : itemsNamed(w.subject(), u"legendEntry"_qs))
        entries.append(item);
    QCOMPARE(entries.size(), 3);
    for (int fetched = 1; fetched <= 4; ++fetched) {
        tick(fetched);
        // deleteLater only posts an event. Delivering those events here makes a replaced entry
        // really disappear before the pointers are checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    for (const QPointer<QQuickItem> &item : entries)
        QVERIFY(item);
    // The kept entries must also show the last tick: 4 fetched out of 10 leaves 6, with the
    // missing reused count read as 0.
    QCOMPARE(textOf(entries.at(1)), u"4 downloaded"_qs);
    QCOMPARE(textOf(entries.at(2)), u"6 to go"_qs);
}

void TestDownloadsPage::jobButtons_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("pause");
    QTest::addColumn<bool>("cancel");
    QTest::addRow("downloading") << "Downloading" << true << true;
    QTest::addRow("assembling") << "Assembling" << false << true;
    QTest::addRow("verifying") << "Verifying" << false << true;
    // A job that is committing can be neither paused nor cancelled, so this row expects an empty
    // log after both clicks.
    QTest::addRow("committing") << "Committing" << false << false;
    QTest::addRow("starting") << "Starting" << false << true;
}

void TestDownloadsPage::jobButtons()
{
    QFETCH(QString, state);
    QFETCH(bool, pause);
    QFETCH(bool, cancel);
    QmlFakes &fakes = QmlFakes::instance();
    fakes.app.setQueue({ entry(7, u"Line"_qs, 1, u"1.4"_qs) });
    QVariantMap running = job(7, u"Line"_qs, state);
    // job() leaves the slot empty. It has to match the queue entry's slot, and the logged calls
    // must carry it, since the appId alone does not name an entry.
    running.insert(u"slot"_qs, u"1.4"_qs);
    fakes.app.setActive(running, {});
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QQuickItem *pauseButton = w.item(u"jobPause"_qs);
    QQuickItem *cancelButton = w.item(u"jobCancel"_qs);
    // Disabled buttons stay in sight.
    QVERIFY(pauseButton->isVisible());
    QVERIFY(cancelButton->isVisible());
    QCOMPARE(pauseButton->isEnabled(), pause);
    QCOMPARE(cancelButton->isEnabled(), cancel);
    // Both buttons are clicked whatever their state, so the test also proves that a disabled one
    // makes no call. The expected lines are built in the same order as the clicks.
    QVERIFY(ql::test::clickPlaced(w, pauseButton));
    QVERIFY(ql::test::clickPlaced(w, cancelButton));
    QStringList expected;
    if (pause)
        expected += u"pause(7, 1.4)"_qs;
    if (cancel)
        expected += u"cancel(7, 1.4)"_qs;
    QCOMPARE(fakes.app.log.lines(), expected);
}

void TestDownloadsPage::rows_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("resume");
    const QColor muted(u"#B3A8BC"_qs);
    QTest::addRow("queued") << 0 << ""
                            << "Waiting" << muted << "";
    // An active entry is listed only while no running job matches it, which is the case here
    // because rows() sets no job.
    QTest::addRow("active") << 1 << ""
                            << "Starting" << muted << "";
    QTest::addRow("paused") << 2 << ""
                            << "Paused" << muted << "Resume";
    QTest::addRow("failed") << 3 << "The disk is full."
                            << "The disk is full." << QColor(u"#FF8A7A"_qs) << "Retry";
    // Without an error text the line stays empty, yet it keeps the failure colour and the "Retry"
    // button: both follow the status and not the text.
    QTest::addRow("failed without a reason") << 3 << ""
                                             << "" << QColor(u"#FF8A7A"_qs) << "Retry";
    // A status the page does not know is shown as if it were queued, with no resume button.
    QTest::addRow("unknown status") << 9 << ""
                                    << "Waiting" << muted << "";
}

void TestDownloadsPage::rows()
{
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QString, line);
    QFETCH(QColor, colour);
    QFETCH(QString, resume);
    QmlFakes &fakes = QmlFakes::instance();
    // The row under test comes second, behind a plain queued head. Its title holds markup so that
    // the comparison below fails if the tags are interpreted or stripped.
    fakes.app.setQueue({ entry(1, u"Head"_qs, 0), entry(2, u"<b>Row</b>"_qs, status, {}, error) });
    QmlWindow w;
    load(w);
    const QList<QQuickItem *> rows = visibleItemsNamed(w.subject(), u"queueRow"_qs);
    QCOMPARE(rows.size(), 2);
    QQuickItem *row = rows.at(1);
    QCOMPARE(textOf(itemNamed(row, u"rowTitle"_qs)), u"<b>Row</b>"_qs);
    QQuickItem *statusLine = itemNamed(row, u"rowStatus"_qs);
    QCOMPARE(textOf(statusLine), line);
    QCOMPARE(statusLine->property("color").value<QColor>(), colour);
    QQuickItem *resumeButton = itemNamed(row, u"rowResume"_qs);
    // An empty text in the data row stands for a hidden button, so the label is compared only when
    // one is expected.
    QCOMPARE(resumeButton->isVisible(), !resume.isEmpty());
    if (!resume.isEmpty())
        QCOMPARE(textOf(resumeButton), resume);
}

void TestDownloadsPage::rowActions()
{
    QmlFakes &fakes = QmlFakes::instance();
    // The entry has to be failed to offer a resume button, and second in the queue to offer "Move
    // up"; as the head it would lack the latter.
    fakes.app.setQueue({ entry(1, u"Head"_qs, 0), entry(2, u"Editor"_qs, 3, u"1.4"_qs, u"x"_qs) });
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QQuickItem *row = visibleItemsNamed(w.subject(), u"queueRow"_qs).at(1);
    QVERIFY(ql::test::clickPlaced(w, itemNamed(row, u"rowResume"_qs)));
    QVERIFY(ql::test::clickPlaced(w, itemNamed(row, u"rowMoveUp"_qs)));
    QVERIFY(ql::test::clickPlaced(w, itemNamed(row, u"rowRemove"_qs)));
    // Every call carries the slot, and moving up is sent as an offset of -1. The buttons "Retry"
    // and "Remove" end in resume and cancel, the same calls that serve a paused entry and the
    // running job.
    QCOMPARE(
        fakes.app.log.lines(),
        QStringList({ u"resume(2, 1.4)"_qs, u"moveInQueue(2, -1, 1.4)"_qs, u"cancel(2, 1.4)"_qs }));
}

void TestDownloadsPage::moveUpFollowsTheQueueHead()
{
    QmlFakes &fakes = QmlFakes::instance();
    // The head has status 1 although no job is set. The page goes by the active job and not by
    // this status, so all three entries are listed at first.
    const QVariantList queue { entry(1, u"A"_qs, 1), entry(2, u"B"_qs, 0), entry(3, u"C"_qs, 0) };
    fakes.app.setQueue(queue);
    QmlWindow w;
    load(w);
    // Nothing runs: the head is listed and has no "Move up".
    QList<QQuickItem *> rows = visibleItemsNamed(w.subject(), u"queueRow"_qs);
    QCOMPARE(rows.size(), 3);
    QList<bool> moveUp;
    for (QQuickItem *row : rows)
        moveUp += itemNamed(row, u"rowMoveUp"_qs)->isVisible();
    QCOMPARE(moveUp, QList<bool>({ false, true, true }));

    // The head runs: it leaves the list and every listed row can move up.
    fakes.app.setActive(job(1, u"A"_qs, u"Downloading"_qs), {});
    rows = visibleItemsNamed(w.subject(), u"queueRow"_qs);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(textOf(itemNamed(rows.at(0), u"rowTitle"_qs)), u"B"_qs);
    moveUp.clear();
    for (QQuickItem *row : rows)
        moveUp += itemNamed(row, u"rowMoveUp"_qs)->isVisible();
    QCOMPARE(moveUp, QList<bool>({ true, true }));

    // The same appId in another slot is another entry.
    fakes.app.setQueue({ entry(1, u"A"_qs, 1), entry(1, u"A line"_qs, 0, u"1.4"_qs) });
    // The active job is still appId 1 with an empty slot. It hides only "A"; comparing the appId
    // alone would have hidden "A line" too and left no rows. The rows are looked up again because
    // the queue change may have replaced the items.
    rows = visibleItemsNamed(w.subject(), u"queueRow"_qs);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(textOf(itemNamed(rows.at(0), u"rowTitle"_qs)), u"A line"_qs);
}

void TestDownloadsPage::listHeight()
{
    QmlFakes &fakes = QmlFakes::instance();
    QVariantList queue { entry(1, u"Running"_qs, 1) };
    // Entries 2 to 6 make the five listed rows, as the running entry is left out. That is 5 * 56 +
    // 4 * 2 = 288, well over the limit of 180.
    for (int i = 2; i <= 6; ++i)
        queue += entry(i, u"Game %1"_qs.arg(i), 0);
    fakes.app.setQueue(queue);
    fakes.app.setActive(job(1, u"Running"_qs, u"Downloading"_qs), {});
    QmlWindow w;
    load(w);
    QQuickItem *list = w.item(u"queueList"_qs);
    // Five rows of 56 with gaps of 2 exceed 180: the list stops there and scrolls.
    QTRY_COMPARE(list->height(), 180.0);
    QVERIFY(list->property("contentHeight").toDouble() > 180);
    // Without a running job the list fills the page.
    fakes.app.setActive({}, {});
    // The height is polled because the layout may settle only after setActive has returned.
    QTRY_VERIFY(list->height() > 600);
    QVERIFY(!w.item(u"jobPanel"_qs)->isVisible());
}

void TestDownloadsPage::listKeepsScrollAndFocusAcrossTicks()
{
    QmlFakes &fakes = QmlFakes::instance();
    QVariantList queue { entry(1, u"Running"_qs, 1) };
    // Eight listed rows come to 8 * 56 + 7 * 2 = 462, so a list of 180 can scroll by 282. The test
    // needs that room for a position that a reset would visibly lose.
    for (int i = 2; i <= 9; ++i)
        queue += entry(i, u"Game %1"_qs.arg(i), 0);
    fakes.app.setQueue(queue);
    const auto tick = [&](int downloaded) {
        fakes.app.setActive(job(1, u"Running"_qs, u"Downloading"_qs,
                                { { u"downloaded"_qs, downloaded },
                                  { u"downloadTotal"_qs, 1000 },
                                  { u"eta"_qs, 5 } }),
                            QByteArray(4, '\2'));
    };
    tick(0);
    QmlWindow w;
    load(w);
    QVERIFY(w.show());
    QQuickItem *list = w.item(u"queueList"_qs);
    QTRY_COMPARE(list->height(), 180.0);
    // The furthest scroll position is the content height less the visible height. It is read only
    // once the list has reached its final height, or it would be too large or too small.
    const qreal end = list->property("contentHeight").toDouble() - list->height();
    list->setProperty("contentY", end);
    QTRY_VERIFY(!visibleItemsNamed(w.subject(), u"queueRow"_qs).isEmpty());
    const QList<QQuickItem *> rows = visibleItemsNamed(w.subject(), u"queueRow"_qs);
    // The last row is the one most easily lost when the list resets, since it is out of sight at
    // the top position. Its button takes the focus, so losing the row would lose the focus as
    // well.
    QPointer<QQuickItem> lastRow = rows.last();
    QPointer<QQuickItem> remove = itemNamed(lastRow, u"rowRemove"_qs);
    remove->forceActiveFocus(Qt::TabFocusReason);
    QVERIFY(remove->hasActiveFocus());

    for (int downloaded = 100; downloaded <= 500; downloaded += 100) {
        tick(downloaded);
        // Rows a view lets go of are deleted later: let that happen between ticks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // This proves that the ticks reached the page; otherwise the row could have survived merely
    // because nothing was updated. Only the first 14 characters are compared, which leaves out the
    // speed and the time.
    QCOMPARE(textOf(w.item(u"jobReadout"_qs)).left(14), u"500 B of 1000 "_qs);
    QVERIFY(lastRow);
    QVERIFY(remove);
    QVERIFY(remove->hasActiveFocus());
    QCOMPARE(list->property("contentY").toDouble(), end);

    // A change of the queue itself rebuilds the rows.
    queue.removeLast();
    fakes.app.setQueue(queue);
    QCOMPARE(visibleItemsNamed(w.subject(), u"queueRow"_qs).size() > 0, true);
}

void TestDownloadsPage::textsArePlain()
{
    QmlFakes &fakes = QmlFakes::instance();
    // Title and error both hold markup, and status 3 makes the page show the error, so the running
    // title, a row title and a row status are all covered.
    fakes.app.setQueue({ entry(1, u"<i>Running</i>"_qs, 1),
                         entry(2, u"<b>B</b>"_qs, 3, {}, u"<a href=x>x</a>"_qs) });
    fakes.app.setActive(job(1, u"<i>Running</i>"_qs, u"Downloading"_qs), {});
    QmlWindow w;
    load(w);
    // The search starts at the window's content item, so it takes in the whole page. On failure
    // the texts found are printed one per line.
    const QStringList rich = ql::test::richTexts(w.window()->contentItem());
    QVERIFY2(rich.isEmpty(), qPrintable(rich.join(u'\n')));
    QCOMPARE(w.warnings(), QStringList());
}

// The .moc file included after this line holds the meta-object code for the Q_OBJECT class above.
// A class declared in a .cpp needs that include, or the program does not link.
QL_QML_TEST_MAIN(TestDownloadsPage)
#include "tst_downloadspage.moc"
