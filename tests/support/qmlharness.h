#pragma once

#include "app/systemcolorscheme.h"
#include "tests/support/fakeapp.h"
#include "tests/support/fakehub.h"
#include "tests/support/itemtree.h"

#include <QImage>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QStringList>
#include <memory>

// How a page test uses it (one executable per tst_*.cpp in tests/qml, main from
// QL_QML_TEST_MAIN):
//
//     void init() { QmlFakes::instance().reset(); }
//     void buys()
//     {
//         auto &app = QmlFakes::instance().app;
//         app.setStore({ QVariantMap { { u"id"_qs, 7 }, { u"title"_qs, u"Tide"_qs } } });
//         QmlWindow w;
//         QVERIFY(w.loadItem(u"StorePage"_qs, { 1100, 700 }));   // or w.loadMain()
//         QVERIFY(w.show());
//         w.click(w.item(u"getButton"_qs));                      // items by objectName
//         QCOMPARE(app.log.lines(), QStringList { u"buy(7)"_qs });
//     }
//
// A fake lacking a member a page needs gets it in fakeapp.h or fakehub.h, by the real name.
namespace ql::test {

// The back end of every QML test: the fake singletons, registered once per process into module
// QuorLaunch 1.0 under the program's names (App, Engine, Projects, Samples, Packs, Learn), the
// system scheme source (SystemScheme) with a scheme the test chooses, and the ChunkMap item.
class QmlFakes
{
public:
    // Registers everything on first use.
    static QmlFakes &instance();

    FakeApp app;
    FakeEngine engine;
    FakeProjects projects;
    FakeSamples samples;
    FakePacks packs;
    FakeLearn learn;
    SystemColorScheme scheme;

    // What the system reports from now on (dark at start); emits the change when `dark` changes.
    void setSystemScheme(SystemColorScheme::Scheme scheme);
    // Every fake back to its start state, the system dark, all call logs empty.
    void reset();

private:
    QmlFakes();
    SystemColorScheme::Scheme m_systemScheme = SystemColorScheme::Scheme::Dark;
};

// One real window on the offscreen platform with QML of the module loaded into it. Warnings of
// the QML engine are collected, so a test can insist on a clean load.
class QmlWindow
{
public:
    QmlWindow();
    ~QmlWindow();

    // Loads a whole QML document whose root is a Window; false with the errors otherwise.
    bool load(const QByteArray &qml, QString *error = nullptr);
    // Loads `type` of the module filling a shown window of `size`; `body` is QML put inside the
    // item (property settings, children). The item gets the object name "subject".
    bool loadItem(const QString &type, QSize size, const QString &body = {},
                  QString *error = nullptr);
    // Loads the application window the way the program does; it starts hidden.
    bool loadMain(QString *error = nullptr);

    QQuickWindow *window() const { return m_window; }
    // The item of loadItem, or the window's content item.
    QQuickItem *subject() const;
    QObject *find(const QString &objectName) const;
    QQuickItem *item(const QString &objectName) const;
    // Shows the window and waits until it is exposed and active.
    bool show();
    // What the window shows now (software rendering).
    QImage grab();
    QQmlApplicationEngine &engine() { return *m_engine; }
    QStringList warnings() const { return m_warnings; }

    // The centre of `item` in window coordinates.
    static QPoint centreOf(const QQuickItem *item);
    // A left click at the centre of `item`, through the window.
    void click(const QQuickItem *item);

private:
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    QStringList m_warnings;
};

// Process set-up of a QML test before its application object exists: software rendering, so
// that grabs give exact pixels.
void prepareQmlTestProcess();
// After the application object exists: the program's fonts and style, and the fakes.
void setUpQmlTestApplication();

} // namespace ql::test

// main() of a QML test: a QApplication on the offscreen platform with the program's fonts, style
// and the fake singletons.
#define QL_QML_TEST_MAIN(TestClass)                                                                \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        ql::test::prepareQmlTestProcess();                                                         \
        QApplication app(argc, argv);                                                              \
        ql::test::setUpQmlTestApplication();                                                       \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
