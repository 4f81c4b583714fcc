/*
 * Runs QML against fake back ends that live for the whole process. Each QmlWindow makes its own
 * engine, and load, loadItem or loadMain puts the resulting window in m_window, which the lookups,
 * grabs and clicks then use. State in the fakes outlives a window, so it carries over to the next
 * test unless reset() is called. A test process calls prepareQmlTestProcess before its application
 * object exists and setUpQmlTestApplication after.
 */
#include "tests/support/qmlharness.h"

#include "app/interfaceresources.h"
#include "qml/chunkmap.h"
#include "tests/support/itemtree.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QTest>

namespace ql::test {

QmlFakes &QmlFakes::instance()
{
    // The static initialiser runs once, so the types are registered once however often this is
    // called. The object is never deleted, so the pointers captured by the callbacks stay valid
    // for every engine.
    static QmlFakes *fakes = [] {
        auto *made = new QmlFakes;
        // Registered as singleton types whose callback hands every engine the one fake, so that
        // each test case can build a fresh engine (an instance registration binds to the first
        // engine that uses it).
        const auto share = [](const char *name, QObject *object) {
            qmlRegisterSingletonType<QObject>(
                "QuorLaunch", 1, 0, name, [object](QQmlEngine *, QJSEngine *) -> QObject * {
                    // Without this the engine would own the returned object and delete it on its
                    // own destruction, leaving the next engine a dangling fake.
                    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
                    return object;
                });
        };
        share("App", &made->app);
        share("Engine", &made->engine);
        share("Projects", &made->projects);
        share("Samples", &made->samples);
        share("Packs", &made->packs);
        share("Learn", &made->learn);
        share("SystemScheme", &made->scheme);
        qmlRegisterType<ChunkMap>("QuorLaunch", 1, 0, "ChunkMap");
        return made;
    }();
    return *fakes;
}

QmlFakes::QmlFakes()
    : scheme([this] { return m_systemScheme; })
{
}

void QmlFakes::setSystemScheme(SystemColorScheme::Scheme value)
{
    // Stored before the refresh, because the source given to scheme in the constructor reads this
    // field.
    m_systemScheme = value;
    scheme.refresh();
}

void QmlFakes::reset()
{
    app.reset();
    engine.reset();
    projects.reset();
    samples.reset();
    packs.reset();
    learn.reset();
    setSystemScheme(SystemColorScheme::Scheme::Dark);
}

QmlWindow::QmlWindow()
    : m_engine(std::make_unique<QQmlApplicationEngine>())
{
    QmlFakes::instance();
    m_engine->addImportPath(u"qrc:/qt/qml"_qs);
    // The lambda appends to a member through this. The engine is both sender and context, and the
    // destructor deletes it while m_warnings still exists.
    QObject::connect(m_engine.get(), &QQmlEngine::warnings, m_engine.get(),
                     [this](const QList<QQmlError> &warnings) {
                         for (const QQmlError &warning : warnings)
                             m_warnings += warning.toString();
                     });
}

QmlWindow::~QmlWindow()
{
    // The window belongs to the engine; deleting the engine first keeps bindings from running
    // against half-destroyed singletons.
    m_engine.reset();
}

bool QmlWindow::load(const QByteArray &qml, QString *error)
{
    QQmlComponent component(m_engine.get());
    // The URL names the document in error messages and is the base for its relative references;
    // nothing is read from it.
    component.setData(qml, QUrl(u"qrc:/qt/qml/QuorLaunchTest/Test.qml"_qs));
    QObject *object = component.create();
    if (!object) {
        if (error)
            *error = component.errorString();
        else
            qWarning("QML did not load: %s", qUtf8Printable(component.errorString()));
        return false;
    }
    QQmlEngine::setObjectOwnership(object, QQmlEngine::JavaScriptOwnership);
    // The parent keeps the root from being garbage collected and deletes it together with the
    // engine, also when it turns out below not to be a window.
    object->setParent(m_engine.get());
    m_window = qobject_cast<QQuickWindow *>(object);
    if (!m_window) {
        if (error)
            *error = u"the root object is not a window"_qs;
        return false;
    }
    return true;
}

bool QmlWindow::loadItem(const QString &type, QSize size, const QString &body, QString *error)
{
    // The last arg call fills type and body in a single pass, so a "%1" inside body stays as
    // written. Separate calls would replace markers that came in with the inserted text.
    const QString qml = QStringLiteral("import QtQuick\nimport QtQuick.Window\nimport QuorLaunch\n"
                                       "Window {\n width: %1\n height: %2\n visible: true\n"
                                       " color: Theme.base\n %3 {\n  objectName: \"subject\"\n"
                                       "  anchors.fill: parent\n%4\n }\n}\n")
                            .arg(size.width())
                            .arg(size.height())
                            .arg(type, body);
    if (!load(qml.toUtf8(), error))
        return false;
    return QTest::qWaitForWindowExposed(m_window);
}

bool QmlWindow::loadMain(QString *error)
{
    m_engine->load(QUrl(u"qrc:/qt/qml/QuorLaunch/Main.qml"_qs));
    if (m_engine->rootObjects().isEmpty()) {
        // The engine's load returns no error text, so the message is built from the warnings
        // collected since the engine was made.
        if (error)
            *error = m_warnings.join(u'\n');
        return false;
    }
    m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
    if (!m_window && error)
        *error = u"the root object is not a window"_qs;
    return m_window;
}

QQuickItem *QmlWindow::subject() const
{
    if (QQuickItem *found = item(u"subject"_qs))
        return found;
    return m_window ? m_window->contentItem() : nullptr;
}

QObject *QmlWindow::find(const QString &objectName) const
{
    if (!m_window)
        return nullptr;
    // The walk starts at the window as an object; a name it misses is looked for again from the
    // content item, the root of the visual tree.
    if (QObject *found = findObject(m_window, objectName))
        return found;
    return findObject(m_window->contentItem(), objectName);
}

QQuickItem *QmlWindow::item(const QString &objectName) const
{
    // Null also when the first object with the name is not an item, such as a pop-up, even if an
    // item of that name comes later.
    return qobject_cast<QQuickItem *>(find(objectName));
}

bool QmlWindow::show()
{
    if (!m_window)
        return false;
    m_window->show();
    m_window->requestActivate();
    return QTest::qWaitForWindowExposed(m_window) && QTest::qWaitForWindowActive(m_window);
}

QImage QmlWindow::grab()
{
    return m_window ? m_window->grabWindow() : QImage();
}

QPoint QmlWindow::centreOf(const QQuickItem *item)
{
    // An untransformed item at x 10 with width 101 has its centre at 60.5, which toPoint rounds to
    // 61. The item must not be null.
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

void QmlWindow::click(const QQuickItem *item)
{
    clickCentre(m_window, item);
}

void prepareQmlTestProcess()
{
    // The graphics API has to be chosen before the first Qt Quick window is created; a later call
    // has no effect.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void setUpQmlTestApplication()
{
    // Test mode comes first, so standard paths asked for by the later steps lead to the test
    // locations and not to the user's own folders.
    QStandardPaths::setTestModeEnabled(true);
    setUpInterfaceResources();
    QmlFakes::instance();
}

} // namespace ql::test
