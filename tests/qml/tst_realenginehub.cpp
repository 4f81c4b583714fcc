// The real window with the real controller and engine hub objects against the local service's
// engine hub (editor lines with the editor built for this platform, samples, asset packs and the
// learn document) on loopback: the engine page as a developer sees and uses it, found by object
// names. No fake singletons here.

#include "app/interfaceresources.h"
#include "app/systemcolorscheme.h"
#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller.h"
#include "qml/chunkmap.h"
#include "tests/qml/support/hubwindowrig.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

QQuickItem *findItem(QObject *root, const QString &name)
{
    if (root->objectName() == name)
        return qobject_cast<QQuickItem *>(root);
    for (QObject *child : root->children()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    if (auto *item = qobject_cast<QQuickItem *>(root)) {
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = findItem(child, name))
                return found;
        }
    }
    return nullptr;
}

void collect(QObject *root, const QString &name, QList<QQuickItem *> &found)
{
    if (auto *item = qobject_cast<QQuickItem *>(root); item && root->objectName() == name)
        found.append(item);
    for (QObject *child : root->children())
        collect(child, name, found);
    if (auto *item = qobject_cast<QQuickItem *>(root)) {
        for (QQuickItem *child : item->childItems()) {
            if (!root->children().contains(child))
                collect(child, name, found);
        }
    }
}

} // namespace

class TestRealEngineHub : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void showsTheServicesHub();

private:
    bool loadSignedIn();
    QQuickItem *item(const QString &name) { return findItem(m_window, name); }
    QQuickItem *visibleItem(const QString &name)
    {
        QList<QQuickItem *> found;
        collect(m_window->contentItem(), name, found);
        for (QQuickItem *candidate : std::as_const(found)) {
            if (candidate->isVisible())
                return candidate;
        }
        return nullptr;
    }
    void click(QQuickItem *target)
    {
        QTest::mouseClick(
            m_window, Qt::LeftButton, Qt::NoModifier,
            target->mapToScene({ target->width() / 2, target->height() / 2 }).toPoint());
    }
    void grab(const QString &name)
    {
        m_window->grabWindow().save(u"/tmp/e2e/"_qs + name + u".png"_qs);
    }

    std::unique_ptr<ql::test::HubWindowRig> m_rig;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    AppController *m_controller = nullptr;
};

// The singletons are registered once per process as instances, as the program does; each case
// builds its own rig and controller, so the registration hands over to whichever is current.
static AppController *currentController = nullptr;

void TestRealEngineHub::initTestCase()
{
    setUpInterfaceResources();
    static SystemColorScheme scheme([] { return SystemColorScheme::Scheme::Dark; });
    const auto share = [](const char *name, auto pick) {
        qmlRegisterSingletonType<QObject>(
            "QuorLaunch", 1, 0, name, [pick](QQmlEngine *, QJSEngine *) -> QObject * {
                QObject *object = pick(currentController);
                QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
                return object;
            });
    };
    share("App", [](AppController *c) -> QObject * { return c; });
    share("Engine", [](AppController *c) -> QObject * { return c->engineLibrary(); });
    share("Projects", [](AppController *c) -> QObject * { return c->projectLibrary(); });
    share("Samples", [](AppController *c) -> QObject * { return c->sampleLibrary(); });
    share("Packs", [](AppController *c) -> QObject * { return c->packLibrary(); });
    share("Learn", [](AppController *c) -> QObject * { return c->learnFeed(); });
    qmlRegisterSingletonType<QObject>(
        "QuorLaunch", 1, 0, "SystemScheme", [](QQmlEngine *, QJSEngine *) -> QObject * {
            QQmlEngine::setObjectOwnership(&scheme, QQmlEngine::CppOwnership);
            return &scheme;
        });
    qmlRegisterType<ChunkMap>("QuorLaunch", 1, 0, "ChunkMap");
}

void TestRealEngineHub::init()
{
    m_rig = std::make_unique<ql::test::HubWindowRig>();
    QVERIFY(m_rig->published);
}

void TestRealEngineHub::cleanup()
{
    m_engine.reset();
    currentController = nullptr;
    m_rig.reset();
}

bool TestRealEngineHub::loadSignedIn()
{
    m_rig->base.seedSession();
    m_controller = m_rig->base.make();
    currentController = m_controller;
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImportPath(u"qrc:/qt/qml"_qs);
    m_engine->load(QUrl(u"qrc:/qt/qml/QuorLaunch/Main.qml"_qs));
    if (m_engine->rootObjects().isEmpty())
        return false;
    m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
    if (!m_window)
        return false;
    m_window->show();
    m_window->requestActivate();
    if (!QTest::qWaitForWindowExposed(m_window))
        return false;
    m_controller->start();
    return QTest::qWaitFor([this] { return m_controller->authState() == 2; }, 10000);
}

void TestRealEngineHub::showsTheServicesHub()
{
    QVERIFY(loadSignedIn());
    click(item(u"tab_2"_qs));
    QTRY_VERIFY_WITH_TIMEOUT(item(u"lineRow_1.4"_qs) != nullptr, 10000);
    QTest::qWait(500);
    grab(u"versions"_qs);
    for (const char *view : { "projects", "samples", "assets", "learn" }) {
        click(item(u"pill_"_qs + QString::fromLatin1(view)));
        QTest::qWait(1500);
        grab(QString::fromLatin1(view));
    }
}

int main(int argc, char *argv[])
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    TestRealEngineHub test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realenginehub.moc"
