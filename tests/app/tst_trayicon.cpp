// The icon in the notification area, made where there is none (the offscreen platform): its
// menu, tool tip and icon, and what each entry and each kind of click does.
#include "app/trayicon.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QTest>

// QFETCH and the data columns carry the reason as a QVariant, which needs the enum known to Qt's
// meta-type system.
Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

class TestTrayIcon : public QObject
{
    Q_OBJECT

private slots:
    void menuToolTipAndIcon();
    void menuEntries_data();
    void menuEntries();
    void clicks_data();
    void clicks();
    void iconGoesAfterItsMenu();

private:
    struct Made
    {
        // A test may reset this early to watch the teardown; the counters outlive it and stay
        // readable.
        std::unique_ptr<TrayIcon> tray;
        int broughtToFront = 0;
        int quits = 0;
    };
    static std::unique_ptr<Made> make(const QIcon &icon = {});
};

std::unique_ptr<TestTrayIcon::Made> TestTrayIcon::make(const QIcon &icon)
{
    auto made = std::make_unique<Made>();
    // The callbacks keep this plain address. It stays valid when the unique_ptr is returned,
    // because moving the pointer leaves the heap object where it is; counters in a local Made
    // returned by value could end up elsewhere.
    Made *raw = made.get();
    made->tray = std::make_unique<TrayIcon>(
        icon, [raw] { ++raw->broughtToFront; }, [raw] { ++raw->quits; });
    return made;
}

void TestTrayIcon::menuToolTipAndIcon()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    const QIcon icon(pixmap);
    auto made = make(icon);
    TrayIcon &tray = *made->tray;
    QCOMPARE(tray.icon()->toolTip(), QStringLiteral("QuorLaunch"));
    QCOMPARE(tray.icon()->contextMenu(), tray.menu());
    // Copies of a QIcon share their cache key, so equal keys show that the tray uses this very
    // icon without comparing pixels.
    QCOMPARE(tray.icon()->icon().cacheKey(), icon.cacheKey());

    const QList<QAction *> actions = tray.menu()->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions.at(0)->text(), QStringLiteral("Open QuorLaunch"));
    QVERIFY(!actions.at(0)->isSeparator());
    QVERIFY(actions.at(1)->isSeparator());
    QCOMPARE(actions.at(2)->text(), QStringLiteral("Quit"));
    QVERIFY(!actions.at(2)->isSeparator());
    for (QAction *action : actions)
        QVERIFY(action->isEnabled());

    // Without a notification area, showing it is harmless and changes none of it.
    tray.show();
    QCOMPARE(tray.menu()->actions().size(), 3);
    QCOMPARE(made->broughtToFront, 0);
    QCOMPARE(made->quits, 0);
}

void TestTrayIcon::menuEntries_data()
{
    QTest::addColumn<int>("entry");
    QTest::addColumn<int>("broughtToFront");
    QTest::addColumn<int>("quits");
    // Entries are positions in the menu, separator included: 0 is the open entry, 1 the separator,
    // 2 the quit entry.
    QTest::addRow("Open QuorLaunch") << 0 << 1 << 0;
    QTest::addRow("Quit") << 2 << 0 << 1;
}

void TestTrayIcon::menuEntries()
{
    QFETCH(int, entry);
    QFETCH(int, broughtToFront);
    QFETCH(int, quits);
    auto made = make();
    made->tray->menu()->actions().at(entry)->trigger();
    QCOMPARE(made->broughtToFront, broughtToFront);
    QCOMPARE(made->quits, quits);
}

void TestTrayIcon::clicks_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<int>("broughtToFront");
    QTest::addRow("a plain click") << QSystemTrayIcon::Trigger << 1;
    QTest::addRow("a double click") << QSystemTrayIcon::DoubleClick << 1;
    QTest::addRow("the context click, which has the menu") << QSystemTrayIcon::Context << 0;
    QTest::addRow("a middle click") << QSystemTrayIcon::MiddleClick << 0;
    QTest::addRow("an unknown reason") << QSystemTrayIcon::Unknown << 0;
}

void TestTrayIcon::clicks()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(int, broughtToFront);
    auto made = make();
    // With no notification area to click in, the test emits the icon's signal itself; the reason
    // then takes the same route to the callbacks as a real click.
    emit made->tray->icon()->activated(reason);
    QCOMPARE(made->broughtToFront, broughtToFront);
    QCOMPARE(made->quits, 0);
}

void TestTrayIcon::iconGoesAfterItsMenu()
{
    auto made = make();
    // Both QPointers turn null once their object is destroyed, so they can be checked after the
    // reset without touching freed memory.
    QPointer<QMenu> menu = made->tray->menu();
    QPointer<QSystemTrayIcon> icon = made->tray->icon();
    // This runs inside reset(), while the menu is being destroyed, and requires the icon to be
    // still alive then. A failure here returns from the lambda only, but QTest still records it
    // against the test.
    QObject::connect(menu.data(), &QObject::destroyed, [&icon] { QVERIFY(icon); });
    made->tray.reset();
    QVERIFY(!menu);
    QVERIFY(!icon);
}

QTEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
