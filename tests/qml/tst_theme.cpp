/*
 * Checks which of two colour schemes the Theme singleton takes, how the system scheme source
 * notices changes, and whether the bundled font families really resolve. The Theme tests drive a
 * shared set of fakes and read the result back through a QML item in a test window, either as a
 * property or as a painted pixel. The scheme source tests build their own SystemColorScheme around
 * a callback and count its darkChanged signals. The font tests ask Qt's font database and
 * QFontInfo, so they rely on fonts having been registered before the first test runs.
 */
#include "app/interfaceresources.h"
#include "tests/support/qmlharness.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

using ql::test::QmlFakes;
using ql::test::QmlWindow;
using Scheme = SystemColorScheme::Scheme;

// QTest::addColumn and QFETCH need the enum known to the meta-type system, and the macro has to
// stand at global scope ahead of the first use.
Q_DECLARE_METATYPE(Scheme)

// The Theme singleton's two schemes and how it picks one, the system scheme source, and the font
// families the program registers.
class TestTheme : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls init() before each data row as well as each plain test. The fakes are one shared
    // instance, so without the reset a theme or system scheme set by one row would leak into the
    // next. followsChangesLive() also counts on the reset state giving the dark scheme.
    void init() { QmlFakes::instance().reset(); }

    void scheme_data();
    void scheme();
    void colours_data();
    void colours();
    void followsChangesLive();
    void fixedValues();

    void paletteSource_data();
    void paletteSource();
    void themeChangeEventRereads();

    void fontsRegistered_data();
    void fontsRegistered();
    void textUsesFamilies();

private:
    // A window whose item holds `theme: Theme`.
    bool loadTheme(QmlWindow &w)
    {
        QString error;
        const bool ok
            = w.loadItem(u"Item"_qs, { 100, 100 }, u"  property QtObject theme: Theme"_qs, &error);
        // QVERIFY in the callers sees only the bool, so the QML error is printed here.
        if (!ok)
            qWarning("%s", qUtf8Printable(error));
        return ok;
    }
    // Looks the property up anew on each call, so a value read after setTheme() is the current
    // one. Without a theme object the result is an invalid QVariant, which converts to false, 0,
    // an empty string or an invalid QColor.
    static QVariant themeValue(QmlWindow &w, const char *name)
    {
        auto *theme = QQmlProperty::read(w.subject(), u"theme"_qs).value<QObject *>();
        return theme ? theme->property(name) : QVariant();
    }
};

void TestTheme::scheme_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<Scheme>("system");
    // systemDark is what the system alone implies and dark is the outcome after the setting. They
    // differ only where the setting overrides the system, as in the first two rows.
    QTest::addColumn<bool>("systemDark");
    QTest::addColumn<bool>("dark");

    QTest::addRow("dark setting on a light system") << u"dark"_qs << Scheme::Light << false << true;
    QTest::addRow("light setting on a dark system") << u"light"_qs << Scheme::Dark << true << false;
    QTest::addRow("system setting, light system")
        << u"system"_qs << Scheme::Light << false << false;
    QTest::addRow("system setting, dark system") << u"system"_qs << Scheme::Dark << true << true;
    // A system that reports no scheme counts as dark.
    QTest::addRow("system setting, no scheme reported")
        << u"system"_qs << Scheme::Unknown << true << true;
    QTest::addRow("empty setting follows a light system")
        << QString() << Scheme::Light << false << false;
    QTest::addRow("unknown setting follows a dark system")
        << u"sepia"_qs << Scheme::Dark << true << true;
    // The match is case-sensitive. The system is dark here, so accepting "Light" would turn dark
    // to false and fail the row.
    QTest::addRow("setting in capitals is not a choice")
        << u"Light"_qs << Scheme::Dark << true << true;
}

void TestTheme::scheme()
{
    QFETCH(QString, setting);
    QFETCH(Scheme, system);
    QFETCH(bool, systemDark);
    QFETCH(bool, dark);

    auto &fakes = QmlFakes::instance();
    fakes.setSystemScheme(system);
    fakes.app.setTheme(setting);
    QmlWindow w;
    QVERIFY(loadTheme(w));
    QCOMPARE(themeValue(w, "systemDark").toBool(), systemDark);
    QCOMPARE(themeValue(w, "dark").toBool(), dark);
    // A binding error in QML need not stop the item from loading, so the collected warnings are
    // checked separately.
    QVERIFY2(w.warnings().isEmpty(), qPrintable(w.warnings().join(u'\n')));
}

void TestTheme::colours_data()
{
    // QObject::property() takes a const char *, so the name travels as a QByteArray and needs no
    // conversion when read.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("darkValue");
    QTest::addColumn<QString>("lightValue");

    const struct
    {
        const char *name;
        const char *dark;
        const char *light;
    } table[] = {
        { "marigold", "#F2B01E", "#F2B01E" },      { "teal", "#22B8A7", "#0E8F81" },
        { "inkOnMarigold", "#2A1E05", "#2A1E05" }, { "base", "#211A26", "#ECEBF3" },
        { "surface", "#2D2533", "#FAF9FD" },       { "raised", "#3A3142", "#E0DEEA" },
        { "line", "#4A4053", "#CFCCDC" },          { "ink", "#F4EEF6", "#231C2B" },
        { "muted", "#B3A8BC", "#615770" },         { "pending", "#443A4C", "#D2CFDE" },
        { "danger", "#FF8A7A", "#B3321F" },
    };
    for (const auto &row : table) {
        QTest::addRow("%s", row.name) << QByteArray(row.name) << QString::fromLatin1(row.dark)
                                      << QString::fromLatin1(row.light);
    }
}

void TestTheme::colours()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, darkValue);
    QFETCH(QString, lightValue);

    auto &fakes = QmlFakes::instance();
    QmlWindow w;
    QVERIFY(loadTheme(w));
    // The scheme is set after loading and then switched in the same window, so each row also
    // proves that the colour updates in a living Theme. Naming the scheme outright keeps the
    // system's out of the result.
    fakes.app.setTheme(u"dark"_qs);
    QCOMPARE(themeValue(w, name.constData()).value<QColor>(), QColor(darkValue));
    fakes.app.setTheme(u"light"_qs);
    QCOMPARE(themeValue(w, name.constData()).value<QColor>(), QColor(lightValue));
}

void TestTheme::followsChangesLive()
{
    auto &fakes = QmlFakes::instance();
    QmlWindow w;
    QVERIFY(w.loadItem(u"Rectangle"_qs, { 60, 40 }, u"  color: Theme.surface"_qs));
    QVERIFY(w.show());
    QCOMPARE(w.grab().pixelColor(30, 20), QColor(u"#2D2533"_qs));

    // The system turns light while the window is open: everything recolours at once.
    fakes.setSystemScheme(Scheme::Light);
    // The pixel is the centre of the 60 by 40 rectangle. The macro grabs again until the colour
    // matches or the time runs out, as the repaint may come after the setter returns.
    QTRY_COMPARE(w.grab().pixelColor(30, 20), QColor(u"#FAF9FD"_qs));
    // The setting overrides the system, and giving it back follows the system again.
    fakes.app.setTheme(u"dark"_qs);
    QTRY_COMPARE(w.grab().pixelColor(30, 20), QColor(u"#2D2533"_qs));
    fakes.app.setTheme(u"system"_qs);
    // The fake system is still Light from the earlier step, so "system" leads to the light surface
    // and not back to the starting one.
    QTRY_COMPARE(w.grab().pixelColor(30, 20), QColor(u"#FAF9FD"_qs));
}

void TestTheme::fixedValues()
{
    QmlWindow w;
    QVERIFY(loadTheme(w));
    QCOMPARE(themeValue(w, "display").toString(), u"Bricolage Grotesque"_qs);
    QCOMPARE(themeValue(w, "body").toString(), u"Atkinson Hyperlegible"_qs);
    QCOMPARE(themeValue(w, "gutter").toInt(), 28);
}

void TestTheme::paletteSource_data()
{
    QTest::addColumn<QColor>("window");
    QTest::addColumn<Scheme>("expected");

    QTest::addRow("white window") << QColor(Qt::white) << Scheme::Light;
    QTest::addRow("light grey window") << QColor(0xEC, 0xEB, 0xF3) << Scheme::Light;
    // 127 lies just below the middle of the 0 to 255 range and must still count as dark, which
    // limits how low the boundary may be set.
    QTest::addRow("mid grey window") << QColor(127, 127, 127) << Scheme::Dark;
    QTest::addRow("black window") << QColor(Qt::black) << Scheme::Dark;
    QTest::addRow("dark purple window") << QColor(0x21, 0x1A, 0x26) << Scheme::Dark;
}

void TestTheme::paletteSource()
{
    QFETCH(QColor, window);
    QFETCH(Scheme, expected);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    QCOMPARE(schemeFromPalette(palette), expected);

    // The source re-reads on a palette change of the application and announces a flip once.
    const QPalette before = QGuiApplication::palette();
    // The callback reads the application's palette, not the local one, so the source sees the
    // row's colour only once setPalette() has run.
    SystemColorScheme source([] { return schemeFromPalette(QGuiApplication::palette()); });
    QSignalSpy changed(&source, &SystemColorScheme::darkChanged);
    // The starting palette depends on the platform, so the expected signal count is worked out:
    // from a light start the black row gives 1 and the white row 0.
    const bool wasDark = source.dark();
    QGuiApplication::setPalette(palette);
    QCOMPARE(source.scheme(), expected);
    QCOMPARE(changed.count(), wasDark != source.dark() ? 1 : 0);
    QGuiApplication::setPalette(before);
}

void TestTheme::themeChangeEventRereads()
{
    // Windows announces a new personalisation value as a theme change of each window.
    SystemColorScheme::Scheme reported = Scheme::Dark;
    // The reference capture lets the test change the answer later. The source has to be built
    // while it is still Dark, or there would be no flip to count.
    SystemColorScheme source([&reported] { return reported; });
    QSignalSpy changed(&source, &SystemColorScheme::darkChanged);
    QWindow window;
    reported = Scheme::Light;
    QEvent themeChange(QEvent::ThemeChange);
    // The source was never given this window, so it has to notice the event by itself.
    QCoreApplication::sendEvent(&window, &themeChange);
    QCOMPARE(source.dark(), false);
    QCOMPARE(changed.count(), 1);
    // The second event finds the answer unchanged, so the count stays at 1.
    QCoreApplication::sendEvent(&window, &themeChange);
    QCOMPARE(changed.count(), 1);
}

void TestTheme::fontsRegistered_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("style");
    QTest::addColumn<int>("weight");

    QTest::addRow("display extra bold") << u"Bricolage Grotesque"_qs << u"ExtraBold"_qs << 800;
    QTest::addRow("display bold") << u"Bricolage Grotesque"_qs << u"Bold"_qs << 700;
    QTest::addRow("display medium") << u"Bricolage Grotesque"_qs << u"Medium"_qs << 500;
    QTest::addRow("body regular") << u"Atkinson Hyperlegible"_qs << u"Regular"_qs << 400;
    QTest::addRow("body bold") << u"Atkinson Hyperlegible"_qs << u"Bold"_qs << 700;
}

void TestTheme::fontsRegistered()
{
    QFETCH(QString, family);
    QFETCH(QString, style);
    QFETCH(int, weight);

    QVERIFY2(QFontDatabase::families().contains(family), qPrintable(family));
    QVERIFY2(QFontDatabase::styles(family).contains(style),
             qPrintable(QFontDatabase::styles(family).join(u", "_qs)));
    QFont font = QFontDatabase::font(family, style, 20);
    QCOMPARE(font.weight(), weight);
    // QFont repeats what was asked for, while QFontInfo tells what was matched, so a substituted
    // family or weight shows up here.
    QFontInfo info(font);
    QCOMPARE(info.family(), family);
    QCOMPARE(info.weight(), weight);
}

void TestTheme::textUsesFamilies()
{
    // The application font is the body family at 14 px, and a QML text in Theme.display gets
    // the display family rather than a fallback.
    QCOMPARE(QApplication::font().family(), u"Atkinson Hyperlegible"_qs);
    // pixelSize() is -1 for a font sized in points, so this fixes the unit as well as the number.
    QCOMPARE(QApplication::font().pixelSize(), 14);
    QmlWindow w;
    QVERIFY(w.loadItem(u"Text"_qs, { 200, 60 },
                       u"  text: \"Play\"\n  font.family: Theme.display\n"
                       "  font.weight: Font.ExtraBold\n  font.pixelSize: 22"_qs));
    const QFont font = w.subject()->property("font").value<QFont>();
    QCOMPARE(QFontInfo(font).family(), u"Bricolage Grotesque"_qs);
    QCOMPARE(QFontInfo(font).weight(), 800);
}

QL_QML_TEST_MAIN(TestTheme)
#include "tst_theme.moc"
