/*
 * Checks that the colour scheme comes from the AppsUseLightTheme number in the registry, and from
 * the brightness of the palette's window colour when there is no such number. The table-driven
 * test covers single reads, and the others cover a change seen on refresh and the reader for the
 * system's own registry. The palette belongs to the whole application, so it is saved before each
 * test and put back afterwards.
 */
#include "app/systemcolorscheme.h"
#include "platform/posix/posixregistry.h"

#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

using Scheme = SystemColorScheme::Scheme;
using ql::platform::RegistryRoot;
using ql::platform::RegistryView;

// Lets Scheme be a column type of the test table. It must stand at global scope, because it
// specialises a Qt template.
Q_DECLARE_METATYPE(Scheme)

namespace {

const std::u16string personalize
    = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// White and black are the extremes of brightness, so the tests do not depend on where the line
// between light and dark is drawn.
QPalette paletteWithWindow(const QColor &window)
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}

} // namespace

// The colour scheme read through the registry facility (a registry in a temporary folder here),
// with the application palette where the registry has no value.
class TestColorScheme : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void reader_data();
    void reader();
    void followsTheRegistry();
    void systemReaderFallsBackToThePalette();

private:
    std::optional<QTemporaryDir> m_dir;
    QPalette m_palette;
};

void TestColorScheme::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestColorScheme::init()
{
    // Replaces the folder for each row, so a value written by one row cannot be read by the next.
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    m_palette = QGuiApplication::palette();
}

void TestColorScheme::cleanup()
{
    QGuiApplication::setPalette(m_palette);
    m_dir.reset();
}

// The type of a row's value decides what is stored: an unsigned number becomes a DWORD, text a
// string, and an invalid QVariant nothing. Rows with a number use the palette that would give the
// opposite answer, so reading the wrong source fails the row.
void TestColorScheme::reader_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("registry");
    QTest::addColumn<bool>("lightPalette");
    QTest::addColumn<Scheme>("expected");

    QTest::addRow("light value, dark palette") << QVariant(1u) << true << false << Scheme::Light;
    QTest::addRow("dark value, light palette") << QVariant(0u) << true << true << Scheme::Dark;
    QTest::addRow("other value counts as light") << QVariant(2u) << true << false << Scheme::Light;
    QTest::addRow("no value, light palette") << QVariant() << true << true << Scheme::Light;
    QTest::addRow("no value, dark palette") << QVariant() << true << false << Scheme::Dark;
    // Read as a number, "0" would mean dark; Light shows that the text is passed over for the
    // palette.
    QTest::addRow("text value, light palette")
        << QVariant(u"0"_qs) << true << true << Scheme::Light;
    QTest::addRow("no registry, light palette") << QVariant() << false << true << Scheme::Light;
    QTest::addRow("no registry, dark palette") << QVariant() << false << false << Scheme::Dark;
}

void TestColorScheme::reader()
{
    QFETCH(QVariant, value);
    QFETCH(bool, registry);
    QFETCH(bool, lightPalette);
    QFETCH(Scheme, expected);

    QGuiApplication::setPalette(paletteWithWindow(lightPalette ? Qt::white : Qt::black));
    // Stays null in the "no registry" rows, and the reader must cope with that.
    std::shared_ptr<ql::platform::Registry> store;
    if (registry) {
        store = ql::platform::createRegistryAt(m_dir->path().toStdString());
        // The type must match exactly: a row holding 1 instead of 1u would be an int, and nothing
        // would be written.
        if (value.typeId() == QMetaType::UInt)
            QVERIFY(store->writeDword(RegistryRoot::CurrentUser, RegistryView::Default, personalize,
                                      u"AppsUseLightTheme", value.toUInt()));
        else if (value.typeId() == QMetaType::QString)
            QVERIFY(store->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                       personalize, u"AppsUseLightTheme",
                                       value.toString().toStdU16String()));
    }
    const SystemColorScheme::Reader read = colorSchemeReader(store);
    QCOMPARE(read(), expected);
}

void TestColorScheme::followsTheRegistry()
{
    QGuiApplication::setPalette(paletteWithWindow(Qt::black));
    const std::shared_ptr<ql::platform::Registry> store
        = ql::platform::createRegistryAt(m_dir->path().toStdString());
    // Starts out dark, from the black palette, as the new registry is still empty.
    SystemColorScheme scheme(colorSchemeReader(store));
    QVERIFY(scheme.dark());
    QSignalSpy changed(&scheme, &SystemColorScheme::darkChanged);

    QVERIFY(store->writeDword(RegistryRoot::CurrentUser, RegistryView::Default, personalize,
                              u"AppsUseLightTheme", 1));
    scheme.refresh();
    QCOMPARE(scheme.scheme(), Scheme::Light);
    QCOMPARE(changed.size(), 1);

    // Once the value is gone the palette speaks again.
    QVERIFY(store->deleteValue(RegistryRoot::CurrentUser, RegistryView::Default, personalize,
                               u"AppsUseLightTheme"));
    scheme.refresh();
    QCOMPARE(scheme.scheme(), Scheme::Dark);
    // The spy keeps counting: one signal for dark to light, one for light to dark.
    QCOMPARE(changed.size(), 2);
}

void TestColorScheme::systemReaderFallsBackToThePalette()
{
    // This system's registry (in the test-mode data folder) holds no personalisation value.
    const SystemColorScheme::Reader read = systemColorSchemeReader();
    // The palette changes after the reader was made, so the reader must look at it on each call.
    QGuiApplication::setPalette(paletteWithWindow(Qt::white));
    QCOMPARE(read(), Scheme::Light);
    QGuiApplication::setPalette(paletteWithWindow(Qt::black));
    QCOMPARE(read(), Scheme::Dark);
}

QTEST_MAIN(TestColorScheme)
#include "tst_colorscheme.moc"
