#include "qml/chunkmap.h"
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QPainter>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using ql::test::QmlFakes;
using ql::test::QmlWindow;

namespace {

const QColor pending(68, 58, 76);
const QColor reused(242, 176, 30);
const QColor fetched(34, 184, 167);

// Paints `map` into an image of its size, on a transparent ground.
QImage render(ChunkMap &map)
{
    QImage image(qCeil(map.width()), qCeil(map.height()), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    map.paint(&painter);
    return image;
}

QString at(const QImage &image, qreal x, qreal y)
{
    return image.pixelColor(int(x), int(y)).name(QColor::HexArgb);
}

QString named(const QColor &colour)
{
    return colour.name(QColor::HexArgb);
}

const QString none = QColor(Qt::transparent).name(QColor::HexArgb);

// A map whose paint calls are counted, to tell a repaint from none.
class CountingMap : public ChunkMap
{
public:
    using ChunkMap::ChunkMap;
    int paints = 0;
    void paint(QPainter *painter) override
    {
        ++paints;
        ChunkMap::paint(painter);
    }
};

} // namespace

// The chunk map's grid: its two layouts with the worked figures of the download strip, grouping
// and colour precedence, equal writes, and sizes that would divide by nothing.
class TestChunkMap : public QObject
{
    Q_OBJECT

private slots:
    void init() { QmlFakes::instance().reset(); }

    void defaults();
    void stretchedLayout_data();
    void stretchedLayout();
    void fixedLayoutWhenTooMany();
    void groups_data();
    void groups();
    void fixedLayoutOneByteEach();
    void fixedLayoutGroupsOfTen();
    void precedence_data();
    void precedence();
    void singleStateFillsItem();
    void paintsNothing_data();
    void paintsNothing();
    void badSizeGuard_data();
    void badSizeGuard();
    void equalWritesCostNothing();
    void appearanceChanges_data();
    void appearanceChanges();
    void arrayBufferFromQml();
};

void TestChunkMap::defaults()
{
    ChunkMap map;
    QCOMPARE(map.property("cellSize").toInt(), 8);
    QCOMPARE(map.property("fill").toBool(), false);
    QCOMPARE(map.property("gap").toInt(), 2);
    QCOMPARE(map.property("pendingColor").value<QColor>(), pending);
    QCOMPARE(map.property("reusedColor").value<QColor>(), reused);
    QCOMPARE(map.property("fetchedColor").value<QColor>(), fetched);
    QVERIFY(map.states().isEmpty());
}

void TestChunkMap::stretchedLayout_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");

    // The download strip: cell size 6, gap 2, fill on, 300 x 22; the fixed grid holds 111.
    QTest::addRow("50 states: 27 x 2") << 50 << 27 << 2;
    QTest::addRow("111 states: 39 x 3") << 111 << 39 << 3;
    QTest::addRow("2 states: 2 x 1") << 2 << 2 << 1;
}

void TestChunkMap::stretchedLayout()
{
    QFETCH(int, count);
    QFETCH(int, columns);
    QFETCH(int, rows);

    ChunkMap map;
    map.setSize({ 300, 22 });
    map.setProperty("cellSize", 6);
    map.setProperty("fill", true);
    // Alternate pending and fetched, so that every cell differs from its neighbours.
    QByteArray states(count, 0);
    for (int i = 0; i < count; ++i)
        states[i] = char(i % 2 ? 2 : 0);
    map.setStates(states);
    const QImage image = render(map);

    const qreal cellWidth = (300.0 - (columns - 1) * 2) / columns;
    const qreal cellHeight = (22.0 - (rows - 1) * 2) / rows;
    for (int i = 0; i < count; ++i) {
        const qreal x = (i % columns) * (cellWidth + 2);
        const qreal y = (i / columns) * (cellHeight + 2);
        const QString expected = named(i % 2 ? fetched : pending);
        QCOMPARE(at(image, x + cellWidth / 2, y + cellHeight / 2), expected);
    }
    // The cells with their gaps cover the item up to its right and bottom edges.
    QCOMPARE(at(image, 299, 1), named((columns - 1) % 2 ? fetched : pending));
    const int lastRowFirst = (rows - 1) * columns;
    QCOMPARE(at(image, 1, 21), named(lastRowFirst % 2 ? fetched : pending));
    if (columns > 1)
        QCOMPARE(at(image, cellWidth + 1, 1), none); // the gap after the first cell
}

void TestChunkMap::fixedLayoutWhenTooMany()
{
    // 112 states no longer fit 37 x 3 at 6 px: fixed 6 x 6 cells, 111 of them, nothing centred.
    ChunkMap map;
    map.setSize({ 300, 22 });
    map.setProperty("cellSize", 6);
    map.setProperty("fill", true);
    map.setStates(QByteArray(112, 1));
    const QImage image = render(map);
    QCOMPARE(at(image, 3, 3), named(reused));
    QCOMPARE(at(image, 6, 3), none); // gap
    QCOMPARE(at(image, 36 * 8 + 3, 19), named(reused)); // last cell, third row
    QCOMPARE(at(image, 296, 3), none); // right of the last column
    QCOMPARE(at(image, 3, 7), none); // the gap between the first two rows
}

void TestChunkMap::groups_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("pendingBytes");
    QTest::addColumn<QList<int>>("fetchedBytes");
    QTest::addColumn<QList<int>>(
        "cells"); // cell index -> expected colour: 0 pending, 1 reused, 2 fetched
    QTest::addColumn<QList<int>>("expected");

    // 500 states on the 111 cells of the strip: bytes 0-3, 4-8, 9-12, ...
    QTest::addRow("500: first group ends at byte 3")
        << 500 << QList<int> { 3 } << QList<int> {} << QList<int> { 0, 1 } << QList<int> { 0, 1 };
    QTest::addRow("500: second group is bytes 4-8")
        << 500 << QList<int> {} << QList<int> { 4, 8 } << QList<int> { 0, 1, 2 }
        << QList<int> { 1, 2, 1 };
    QTest::addRow("500: third group starts at byte 9")
        << 500 << QList<int> { 9 } << QList<int> {} << QList<int> { 1, 2, 3 }
        << QList<int> { 1, 0, 1 };
    QTest::addRow("112: last cell covers the last two bytes")
        << 112 << QList<int> { 111 } << QList<int> {} << QList<int> { 109, 110 }
        << QList<int> { 1, 0 };
}

void TestChunkMap::groups()
{
    QFETCH(int, count);
    QFETCH(QList<int>, pendingBytes);
    QFETCH(QList<int>, fetchedBytes);
    QFETCH(QList<int>, cells);
    QFETCH(QList<int>, expected);

    ChunkMap map;
    map.setSize({ 300, 22 });
    map.setProperty("cellSize", 6);
    map.setProperty("fill", true);
    QByteArray states(count, 1);
    for (int b : pendingBytes)
        states[b] = 0;
    for (int b : fetchedBytes)
        states[b] = 2;
    map.setStates(states);
    const QImage image = render(map);
    const QColor colours[] = { pending, reused, fetched };
    for (qsizetype k = 0; k < cells.size(); ++k) {
        const int i = cells[k];
        const QString found = at(image, (i % 37) * 8 + 3, (i / 37) * 8 + 3);
        QCOMPARE(found, named(colours[expected[k]]));
    }
}

void TestChunkMap::fixedLayoutOneByteEach()
{
    // 10 states, 100 x 22, cell size 8, gap 2: room for 10 x 2; ten 8 x 8 cells in the first row.
    ChunkMap map;
    map.setSize({ 100, 22 });
    QByteArray states(10, 1);
    states[4] = 0;
    states[9] = 2;
    map.setStates(states);
    const QImage image = render(map);
    for (int i = 0; i < 10; ++i) {
        const QColor expected = i == 4 ? pending : i == 9 ? fetched : reused;
        QCOMPARE(at(image, i * 10 + 4, 4), named(expected));
        QCOMPARE(at(image, i * 10 + 7, 7), named(expected)); // the cell's last pixel
        QCOMPARE(at(image, i * 10 + 8, 4), none); // the gap
    }
    QCOMPARE(at(image, 4, 14), none); // the second row stays empty
}

void TestChunkMap::fixedLayoutGroupsOfTen()
{
    // 10 states, 38 x 8: 4 cells covering bytes 0-1, 2-4, 5-6, 7-9.
    ChunkMap map;
    map.setSize({ 38, 8 });
    QByteArray states(10, 1);
    states[1] = 0; // cell 0
    states[4] = 2; // cell 1
    states[7] = 2; // cell 3
    states[9] = 0; // cell 3: pending wins
    map.setStates(states);
    const QImage image = render(map);
    QCOMPARE(at(image, 4, 4), named(pending));
    QCOMPARE(at(image, 14, 4), named(fetched));
    QCOMPARE(at(image, 24, 4), named(reused));
    QCOMPARE(at(image, 34, 4), named(pending));
}

void TestChunkMap::precedence_data()
{
    QTest::addColumn<QByteArray>("group");
    QTest::addColumn<QColor>("colour");

    QTest::addRow("a 0 among 2s is pending") << QByteArray("\x02\x02\x00\x02", 4) << pending;
    QTest::addRow("a 0 first is pending") << QByteArray("\x00\x02\x02\x01", 4) << pending;
    QTest::addRow("a 2 among 1s is fetched") << QByteArray("\x01\x02\x01\x01", 4) << fetched;
    QTest::addRow("only 1s is reused") << QByteArray("\x01\x01\x01\x01", 4) << reused;
    QTest::addRow("a lone 3 is reused") << QByteArray("\x03", 1) << reused;
    QTest::addRow("a lone 255 is reused") << QByteArray("\xff", 1) << reused;
    QTest::addRow("3s and a 2 is fetched") << QByteArray("\x03\x03\x02\x03", 4) << fetched;
}

void TestChunkMap::precedence()
{
    QFETCH(QByteArray, group);
    QFETCH(QColor, colour);

    // One cell of 8 x 8 (10 x 10 with the gap) takes the whole group.
    ChunkMap map;
    map.setSize({ 8, 8 });
    map.setStates(group);
    QCOMPARE(at(render(map), 4, 4), named(colour));
}

void TestChunkMap::singleStateFillsItem()
{
    ChunkMap map;
    map.setSize({ 120, 40 });
    map.setProperty("fill", true);
    map.setStates(QByteArray(1, 2));
    const QImage image = render(map);
    QCOMPARE(at(image, 0, 0), named(fetched));
    QCOMPARE(at(image, 119, 39), named(fetched));
    QCOMPARE(at(image, 60, 20), named(fetched));
}

void TestChunkMap::paintsNothing_data()
{
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<int>("count");

    QTest::addRow("no states") << QSizeF(100, 22) << 0;
    QTest::addRow("narrower than a pixel") << QSizeF(0.5, 22) << 10;
    QTest::addRow("lower than a pixel") << QSizeF(100, 0.9) << 10;
}

void TestChunkMap::paintsNothing()
{
    QFETCH(QSizeF, size);
    QFETCH(int, count);

    ChunkMap map;
    map.setSize(size);
    map.setProperty("fill", true);
    map.setStates(QByteArray(count, 2));
    QImage image(100, 22, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    map.paint(&painter);
    painter.end();
    QCOMPARE(at(image, 0, 0), none);
    QCOMPARE(at(image, 50, 11), none);
}

void TestChunkMap::badSizeGuard_data()
{
    QTest::addColumn<int>("cellSize");
    QTest::addColumn<int>("gap");
    QTest::addColumn<bool>("fill");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("painted");

    QTest::addRow("zero cell and gap, fixed") << 0 << 0 << false << 50 << false;
    QTest::addRow("zero cell and gap, one state stretched") << 0 << 0 << true << 1 << true;
    QTest::addRow("gap cancels the cell") << 6 << -6 << false << 50 << true;
    QTest::addRow("negative cell size") << -8 << 2 << false << 50 << false;
    QTest::addRow("negative step, one state stretched") << -8 << 2 << true << 1 << true;
    QTest::addRow("negative step, many states") << -8 << 2 << true << 5000 << false;
}

void TestChunkMap::badSizeGuard()
{
    QFETCH(int, cellSize);
    QFETCH(int, gap);
    QFETCH(bool, fill);
    QFETCH(int, count);
    QFETCH(bool, painted);

    // A cell size and gap adding up to nothing or less count as one column and one row; the
    // paint must not divide by zero or convert an infinite quotient.
    ChunkMap map;
    map.setSize({ 60, 20 });
    map.setProperty("cellSize", cellSize);
    map.setProperty("gap", gap);
    map.setProperty("fill", fill);
    map.setStates(QByteArray(count, 2));
    const QImage image = render(map);
    QCOMPARE(at(image, 2, 2) == named(fetched), painted);
}

void TestChunkMap::equalWritesCostNothing()
{
    QQuickWindow window;
    window.resize(200, 60);
    auto *map = new CountingMap(window.contentItem());
    map->setSize({ 100, 22 });
    // A second item that a test can change to force a frame without touching the map.
    auto *other = new QQuickItem(window.contentItem());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy frames(&window, &QQuickWindow::frameSwapped);
    const auto nextFrame = [&] {
        frames.clear();
        other->setX(other->x() + 1);
        other->update();
        window.update();
        return frames.wait(5000);
    };

    QSignalSpy states(map, &ChunkMap::statesChanged);
    QSignalSpy appearance(map, &ChunkMap::appearanceChanged);
    map->setStates(QByteArray("\x00\x01\x02", 3));
    QCOMPARE(states.count(), 1);
    QTRY_VERIFY(map->paints >= 1);
    QVERIFY(nextFrame());
    const int painted = map->paints;

    // The same bytes in a new array, the same colour, the same sizes: no signal, no repaint.
    map->setStates(QByteArray("\x00\x01\x02", 3));
    map->setProperty("pendingColor", QColor(68, 58, 76));
    map->setProperty("cellSize", 8);
    map->setProperty("gap", 2);
    map->setProperty("fill", false);
    QVERIFY(nextFrame());
    QVERIFY(nextFrame());
    QCOMPARE(states.count(), 1);
    QCOMPARE(appearance.count(), 0);
    QCOMPARE(map->paints, painted);

    // Different bytes repaint.
    map->setStates(QByteArray("\x00\x01\x01", 3));
    QCOMPARE(states.count(), 2);
    QTRY_VERIFY(map->paints > painted);
}

void TestChunkMap::appearanceChanges_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("value");

    QTest::addRow("cellSize") << QByteArray("cellSize") << QVariant(10);
    QTest::addRow("fill") << QByteArray("fill") << QVariant(true);
    QTest::addRow("gap") << QByteArray("gap") << QVariant(1);
    QTest::addRow("pendingColor") << QByteArray("pendingColor") << QVariant(QColor(Qt::red));
    QTest::addRow("reusedColor") << QByteArray("reusedColor") << QVariant(QColor(Qt::green));
    QTest::addRow("fetchedColor") << QByteArray("fetchedColor") << QVariant(QColor(Qt::blue));
}

void TestChunkMap::appearanceChanges()
{
    QFETCH(QByteArray, property);
    QFETCH(QVariant, value);

    QQuickWindow window;
    window.resize(200, 60);
    auto *map = new CountingMap(window.contentItem());
    map->setSize({ 100, 22 });
    map->setStates(QByteArray(10, 1));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(map->paints >= 1);
    const int painted = map->paints;

    QSignalSpy appearance(map, &ChunkMap::appearanceChanged);
    QVERIFY(map->setProperty(property.constData(), value));
    QCOMPARE(appearance.count(), 1);
    QVERIFY(map->setProperty(property.constData(), value));
    QCOMPARE(appearance.count(), 1);
    QTRY_VERIFY(map->paints > painted);
}

void TestChunkMap::arrayBufferFromQml()
{
    QmlWindow w;
    QVERIFY(w.loadItem(u"ChunkMap"_qs, { 100, 22 },
                       u"  states: new Uint8Array([0, 1, 2, 255, 0]).buffer"_qs));
    auto *map = qobject_cast<ChunkMap *>(w.subject());
    QVERIFY(map);
    QCOMPARE(map->states(), QByteArray("\x00\x01\x02\xff\x00", 5));
    // Bound to the controller's bytes, it follows them.
    QVERIFY(w.loadItem(u"ChunkMap"_qs, { 100, 22 }, u"  states: App.activeChunks"_qs));
    map = qobject_cast<ChunkMap *>(w.subject());
    QmlFakes::instance().app.setActive({ { u"appId"_qs, 5 } }, QByteArray("\x02\x02", 2));
    QCOMPARE(map->states(), QByteArray("\x02\x02", 2));
}

QL_QML_TEST_MAIN(TestChunkMap)
#include "tst_chunkmap.moc"
