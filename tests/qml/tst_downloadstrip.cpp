/*
 * Drives the DownloadStrip QML item through the same fake app and checks how it follows the active
 * job. A test sets a job map and its chunk states, loads the strip inside a plain 900 by 100 item,
 * and then reads properties, positions or pixels from the named parts. Some tests change the job
 * or the theme after loading, which checks the bindings and not just the first state. A click is
 * expected to raise the strip's own opened signal and to leave the fake app's log empty.
 */
#include "qml/chunkmap.h"
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using ql::test::QmlFakes;
using ql::test::QmlWindow;

// The download strip: its status line by job state, its size and visibility with and without a
// job, the chunk map's settings, the title's limit, and the one click target.
class TestDownloadStrip : public QObject
{
    Q_OBJECT

private slots:
    // Clears the job, the theme and the logged calls left by the test or data row before; noJob
    // relies on starting without a job.
    void init() { QmlFakes::instance().reset(); }

    void status_data();
    void status();
    void noJob();
    void chunkMapFollowsJob();
    void longTitleElides();
    void clicksOpen_data();
    void clicksOpen();
};

void TestDownloadStrip::status_data()
{
    QTest::addColumn<QVariantMap>("job");
    QTest::addColumn<QString>("status");

    // Only appId and title are always there. State, speed and eta come from the row alone, so a
    // row can leave them out to test how the strip copes without them.
    const auto job = [](const QVariantMap &extra) {
        QVariantMap map { { u"appId"_qs, 7 }, { u"title"_qs, u"Night Harbor"_qs } };
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            map.insert(it.key(), it.value());
        return map;
    };
    QTest::addRow("downloading without an estimate")
        << job({ { u"state"_qs, u"Downloading"_qs }, { u"speed"_qs, 2048 }, { u"eta"_qs, -1 } })
        << u"2048 B/s"_qs;
    QTest::addRow("downloading with time left")
        << job({ { u"state"_qs, u"Downloading"_qs }, { u"speed"_qs, 2048 }, { u"eta"_qs, 95 } })
        << u"2048 B/s   95 s left"_qs;
    // With no eta at all the time is left out, just as with -1; a missing speed reads as 0.
    QTest::addRow("downloading, no speed yet")
        << job({ { u"state"_qs, u"Downloading"_qs } }) << u"0 B/s"_qs;
    QTest::addRow("assembling") << job({ { u"state"_qs, u"Assembling"_qs } })
                                << u"Building files"_qs;
    QTest::addRow("verifying") << job({ { u"state"_qs, u"Verifying"_qs } }) << u"Checking files"_qs;
    QTest::addRow("committing") << job({ { u"state"_qs, u"Committing"_qs } }) << u"Finishing"_qs;
    QTest::addRow("before the job exists")
        << job({ { u"state"_qs, u"Starting"_qs } }) << u"Starting"_qs;
    // The lower-case "downloading" is there because states are matched by exact case: it counts as
    // unknown and shows "Starting" like the others.
    for (const char *state : { "Planning", "Paused", "Finished", "Failed", "downloading" }) {
        QTest::addRow("%s shows Starting", state)
            << job({ { u"state"_qs, QString::fromLatin1(state) } }) << u"Starting"_qs;
    }
    QTest::addRow("no state") << job({}) << u"Starting"_qs;
}

void TestDownloadStrip::status()
{
    QFETCH(QVariantMap, job);
    QFETCH(QString, status);

    // The job is set before loading, so this checks the first evaluation of the status line. The
    // other tests cover changes made later.
    QmlFakes::instance().app.setActive(job, QByteArray(40, 1));
    QmlWindow w;
    QVERIFY(w.loadItem(u"Item"_qs, { 900, 100 },
                       u"  DownloadStrip { objectName: \"strip\"; width: parent.width }"_qs));
    QCOMPARE(w.item(u"stripStatus"_qs)->property("text").toString(), status);
    QCOMPARE(w.item(u"stripStatus"_qs)->property("textFormat").toInt(), int(Qt::PlainText));
    QCOMPARE(w.item(u"stripTitle"_qs)->property("text").toString(), u"Night Harbor"_qs);
    QVERIFY(w.warnings().isEmpty());
}

void TestDownloadStrip::noJob()
{
    auto &app = QmlFakes::instance().app;
    QmlWindow w;
    // The strip's height is bound to its implicit height here, so the later check of 48 shows that
    // a parent sizing it this way gives it room only while a job exists.
    QVERIFY(w.loadItem(u"Item"_qs, { 900, 100 },
                       u"  DownloadStrip { objectName: \"strip\"; width: parent.width;"
                       " height: implicitHeight }"_qs));
    QQuickItem *strip = w.item(u"strip"_qs);
    QCOMPARE(strip->property("hasJob").toBool(), false);
    QCOMPARE(strip->implicitHeight(), 0);
    QVERIFY(!strip->isVisible());

    app.setActive(
        { { u"appId"_qs, 3 }, { u"title"_qs, u"Tide"_qs }, { u"state"_qs, u"Starting"_qs } }, {});
    QCOMPARE(strip->property("hasJob").toBool(), true);
    QCOMPARE(strip->implicitHeight(), 48);
    QCOMPARE(strip->height(), 48);
    QVERIFY(strip->isVisible());
    QVERIFY(w.show());
    // The band in the surface colour with a line along its top.
    const QImage shot = w.grab();
    // The first point lies in the top pixel row, on the line. The second is at half the height of
    // 48 and left of the 28 margin, where neither title nor map covers the band. name() gives
    // lower-case hex, so both sides go through it.
    QCOMPARE(shot.pixelColor(450, 0).name(), QColor(u"#4A4053"_qs).name());
    QCOMPARE(shot.pixelColor(5, 24).name(), QColor(u"#2D2533"_qs).name());

    // The map empties when the job ends: the strip collapses and hides.
    app.setActive({}, {});
    QCOMPARE(strip->implicitHeight(), 0);
    QVERIFY(!strip->isVisible());
}

void TestDownloadStrip::chunkMapFollowsJob()
{
    auto &app = QmlFakes::instance().app;
    // The length is given because the first byte is zero; without it the array would be empty.
    app.setActive({ { u"appId"_qs, 3 }, { u"state"_qs, u"Downloading"_qs } },
                  QByteArray("\x00\x01\x02", 3));
    QmlWindow w;
    QVERIFY(w.loadItem(u"Item"_qs, { 900, 100 },
                       u"  DownloadStrip { objectName: \"strip\"; width: parent.width }"_qs));
    // The cast gives null for an item of another type, so the check after it guards the typed
    // states() calls.
    auto *map = qobject_cast<ChunkMap *>(w.item(u"stripChunks"_qs));
    QVERIFY(map);
    QCOMPARE(map->states(), QByteArray("\x00\x01\x02", 3));
    QCOMPARE(map->property("cellSize").toInt(), 6);
    QCOMPARE(map->property("fill").toBool(), true);
    QCOMPARE(map->property("gap").toInt(), 2);
    QCOMPARE(map->height(), 22);
    QCOMPARE(map->property("pendingColor").value<QColor>().name(), u"#443a4c"_qs);
    QCOMPARE(map->property("reusedColor").value<QColor>().name(), u"#f2b01e"_qs);
    QCOMPARE(map->property("fetchedColor").value<QColor>().name(), u"#22b8a7"_qs);
    // Writing the field tells nobody, so the signal is emitted by hand to make the colour bindings
    // read the theme again.
    app.m_theme = u"light"_qs;
    emit app.settingsChanged();
    QCOMPARE(map->property("pendingColor").value<QColor>().name(), u"#d2cfde"_qs);
    QCOMPARE(map->property("fetchedColor").value<QColor>().name(), u"#0e8f81"_qs);

    // The job map is passed back as it was and only the chunk states differ, so the map must
    // follow the states even when the job itself stays the same.
    app.setActive(app.active(), QByteArray("\x02\x02\x02", 3));
    QCOMPARE(map->states(), QByteArray("\x02\x02\x02", 3));
}

void TestDownloadStrip::longTitleElides()
{
    QmlFakes::instance().app.setActive(
        { { u"appId"_qs, 3 },
          { u"title"_qs, u"The Extraordinarily Long Chronicles of the Night Harbor, Part Two"_qs },
          { u"state"_qs, u"Verifying"_qs } },
        QByteArray(50, 1));
    QmlWindow w;
    QVERIFY(w.loadItem(u"Item"_qs, { 900, 100 },
                       u"  DownloadStrip { objectName: \"strip\"; width: parent.width }"_qs));
    QQuickItem *title = w.item(u"stripTitle"_qs);
    QQuickItem *status = w.item(u"stripStatus"_qs);
    QQuickItem *map = w.item(u"stripChunks"_qs);
    // The title is held to 220, and truncated confirms that the text was really cut and not merely
    // short enough to fit.
    QCOMPARE(title->width(), 220);
    QVERIFY(title->property("truncated").toBool());
    const auto left = [](QQuickItem *item) {
        return item->mapToScene({ 0, 0 }).x();
    };
    QCOMPARE(left(title), 28);
    // The map takes the rest between the title and the status, 16 apart, margins of 28.
    QCOMPARE(left(map), 28 + 220 + 16);
    // The status is as wide as its text, so the map's width is not fixed. The positions are
    // chained instead: the map starts at 28 + 220 + 16 = 264 and ends 16 before the status, whose
    // right edge is at 900 - 28 = 872.
    QCOMPARE(left(map) + map->width() + 16, left(status));
    QCOMPARE(left(status) + status->width(), 900 - 28);
}

void TestDownloadStrip::clicksOpen_data()
{
    QTest::addColumn<QString>("target");
    QTest::addRow("title") << u"stripTitle"_qs;
    QTest::addRow("chunk map") << u"stripChunks"_qs;
    QTest::addRow("status") << u"stripStatus"_qs;
    QTest::addRow("empty band") << QString();
}

void TestDownloadStrip::clicksOpen()
{
    QFETCH(QString, target);

    QmlFakes::instance().app.setActive(
        { { u"appId"_qs, 3 }, { u"title"_qs, u"Tide"_qs }, { u"state"_qs, u"Assembling"_qs } },
        QByteArray(10, 2));
    QmlWindow w;
    QVERIFY(w.loadItem(u"Item"_qs, { 900, 100 },
                       u"  DownloadStrip { objectName: \"strip\"; width: parent.width }"_qs));
    QVERIFY(w.show());
    QQuickItem *strip = w.item(u"strip"_qs);
    // The signal is declared in QML and has no C++ member to point to, so the spy needs the string
    // form. It must exist before the click to count it.
    QSignalSpy opened(strip, SIGNAL(opened()));
    // An empty target means a click on the bare band: x 890 lies beyond the status, which ends at
    // 872, and y 24 is half the strip's height.
    if (target.isEmpty())
        QTest::mouseClick(w.window(), Qt::LeftButton, Qt::NoModifier, QPoint(890, 24));
    else
        w.click(w.item(target));
    // Exactly one signal shows that a click on a child neither gets swallowed nor counts twice.
    QCOMPARE(opened.count(), 1);
    QVERIFY(QmlFakes::instance().app.log.calls().isEmpty());
}

QL_QML_TEST_MAIN(TestDownloadStrip)
#include "tst_downloadstrip.moc"
