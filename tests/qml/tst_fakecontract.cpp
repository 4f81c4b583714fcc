// The fake back ends of the QML tests against the real classes they stand in for: every
// property, signal and invokable a fake offers must exist in the real class with the same type,
// signature, access and change signal, and the rows of the real lists (the real controller and
// engine hub against the local service) must carry every key the page tests give the fakes'
// rows; otherwise the page tests would pass against something the program does not have.

#include "devservice/shopservice.h"
#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller.h"
#include "tests/support/fakeapp.h"
#include "tests/support/fakehub.h"
#include "tests/support/files.h"
#include "tests/support/hubwindowrig.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// A fake and the class it stands in for.
struct Pair
{
    const QMetaObject *fake;
    const QMetaObject *real;
};

const Pair pairs[] = {
    { &ql::test::FakeApp::staticMetaObject, &AppController::staticMetaObject },
    { &ql::test::FakeEngine::staticMetaObject, &EngineLibrary::staticMetaObject },
    { &ql::test::FakeProjects::staticMetaObject, &ProjectLibrary::staticMetaObject },
    { &ql::test::FakeSamples::staticMetaObject, &SampleLibrary::staticMetaObject },
    { &ql::test::FakePacks::staticMetaObject, &PackLibrary::staticMetaObject },
    { &ql::test::FakeLearn::staticMetaObject, &LearnFeed::staticMetaObject },
};

QString shortName(const QMetaObject *meta)
{
    const QString name = QString::fromLatin1(meta->className());
    return name.mid(name.lastIndexOf(u':') + 1);
}

// What QML sees of a method: signals, and slots and invokables that are public.
bool reachable(const QMetaMethod &method)
{
    return method.methodType() == QMetaMethod::Signal
        || (method.access() == QMetaMethod::Public
            && (method.methodType() == QMetaMethod::Method
                || method.methodType() == QMetaMethod::Slot));
}

const char *kindOf(QMetaMethod::MethodType type)
{
    switch (type) {
    case QMetaMethod::Signal:
        return "signal";
    case QMetaMethod::Slot:
        return "slot";
    case QMetaMethod::Method:
        return "invokable";
    case QMetaMethod::Constructor:
        return "constructor";
    }
    return "?";
}

const char *accessOf(QMetaMethod::Access access)
{
    switch (access) {
    case QMetaMethod::Private:
        return "private";
    case QMetaMethod::Protected:
        return "protected";
    case QMetaMethod::Public:
        return "public";
    }
    return "?";
}

// The property as one comparable line: type, access, constancy and change signal.
QString describe(const QMetaProperty &property)
{
    QStringList parts { QString::fromLatin1(property.typeName()) };
    if (property.isReadable())
        parts.append(u"read"_qs);
    if (property.isWritable())
        parts.append(u"write"_qs);
    if (property.isResettable())
        parts.append(u"reset"_qs);
    if (property.isConstant())
        parts.append(u"constant"_qs);
    if (property.hasNotifySignal())
        parts.append(u"notify "_qs
                     + QString::fromLatin1(property.notifySignal().methodSignature()));
    return parts.join(u' ');
}

// The method as one comparable line: kind, access, return type and signature.
QString describe(const QMetaMethod &method)
{
    return u"%1 %2 %3 %4"_qs.arg(QString::fromLatin1(kindOf(method.methodType())),
                                 QString::fromLatin1(accessOf(method.access())),
                                 QString::fromLatin1(method.typeName()),
                                 QString::fromLatin1(method.methodSignature()));
}

// The keys of the rows that the page tests hand the fakes, list by list ("Packs.packs.projects"
// is the list under each pack's "projects").
struct RowShape
{
    const char *list;
    QStringList keys;
};

const RowShape rowShapes[] = {
    { "App.library",
      { u"id"_qs, u"title"_qs, u"installed"_qs, u"needsRepair"_qs, u"available"_qs,
        u"updateAvailable"_qs, u"running"_qs, u"preparing"_qs, u"queued"_qs, u"version"_qs,
        u"size"_qs, u"playtimeSeconds"_qs, u"lastPlayed"_qs, u"source"_qs } },
    { "App.store",
      { u"id"_qs, u"title"_qs, u"priceCents"_qs, u"inSubscription"_qs, u"platforms"_qs } },
    { "App.orders",
      { u"id"_qs, u"items"_qs, u"totalCents"_qs, u"currency"_qs, u"createdAt"_qs, u"status"_qs,
        u"refundable"_qs } },
    { "App.orders.items", { u"title"_qs } },
    { "App.subscriptionOffer",
      { u"enabled"_qs, u"name"_qs, u"monthlyCents"_qs, u"yearlyCents"_qs } },
    { "App.queue",
      { u"appId"_qs, u"slot"_qs, u"title"_qs, u"kind"_qs, u"status"_qs, u"error"_qs } },
    // The running job once it is past "Starting", which has only the first five.
    { "App.active",
      { u"appId"_qs, u"slot"_qs, u"title"_qs, u"kind"_qs, u"state"_qs, u"downloaded"_qs,
        u"downloadTotal"_qs, u"written"_qs, u"writeTotal"_qs, u"speed"_qs, u"writeSpeed"_qs,
        u"eta"_qs, u"chunksTotal"_qs, u"chunksReused"_qs, u"chunksFetched"_qs } },
    { "Engine.lines",
      { u"line"_qs, u"version"_qs, u"available"_qs, u"preview"_qs, u"recommended"_qs,
        u"installed"_qs, u"external"_qs, u"needsRepair"_qs, u"updateAvailable"_qs, u"queued"_qs,
        u"running"_qs, u"isDefault"_qs } },
    { "Projects.projects",
      { u"path"_qs, u"dir"_qs, u"name"_qs, u"engineVersion"_qs, u"line"_qs, u"thumbnail"_qs,
        u"modified"_qs, u"valid"_qs, u"removable"_qs, u"status"_qs, u"openLine"_qs,
        u"upgradeTo"_qs } },
    { "Samples.samples",
      { u"appId"_qs, u"title"_qs, u"summary"_qs, u"minEngine"_qs, u"cover"_qs, u"version"_qs,
        u"size"_qs, u"downloaded"_qs, u"downloadedVersion"_qs, u"updateAvailable"_qs, u"queued"_qs,
        u"creating"_qs, u"eligibleLines"_qs, u"suggestedLine"_qs, u"installLine"_qs,
        u"defaultName"_qs } },
    { "Packs.packs",
      { u"appId"_qs, u"title"_qs, u"summary"_qs, u"developer"_qs, u"category"_qs, u"description"_qs,
        u"cover"_qs, u"screenshots"_qs, u"version"_qs, u"size"_qs, u"license"_qs, u"minEngine"_qs,
        u"downloaded"_qs, u"downloadedVersion"_qs, u"updateAvailable"_qs, u"queued"_qs,
        u"working"_qs, u"inProjects"_qs, u"projects"_qs } },
    { "Packs.packs.projects",
      { u"path"_qs, u"name"_qs, u"engineVersion"_qs, u"has"_qs, u"version"_qs, u"update"_qs,
        u"editedFiles"_qs, u"edited"_qs, u"canAdd"_qs, u"why"_qs, u"added"_qs } },
    { "Learn.news", { u"title"_qs, u"summary"_qs, u"date"_qs, u"url"_qs, u"image"_qs } },
    { "Learn.docs", { u"title"_qs, u"summary"_qs, u"url"_qs } },
    { "Learn.releases",
      { u"line"_qs, u"version"_qs, u"title"_qs, u"date"_qs, u"summary"_qs, u"highlights"_qs,
        u"url"_qs } },
};

} // namespace

class TestFakeContract : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void properties_data();
    void properties();
    void methods_data();
    void methods();
    void rows_data();
    void rows();

private:
    // The real rows of `list` ("Object.property", or one more ".key" for the lists in rows).
    QVariantList realRows(const QString &list) const;
    QObject *realObject(const QString &name) const;
    // Starts the real controller with something in every list; false when a list stays empty.
    bool fillRealLists();

    std::unique_ptr<ql::test::HubWindowRig> m_rig;
    std::unique_ptr<ql::dev::ShopService> m_shop;
    AppController *m_controller = nullptr;
    QTemporaryDir m_projects;
    bool m_filled = false;
};

void TestFakeContract::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_projects.isValid());
}

void TestFakeContract::cleanupTestCase()
{
    if (m_controller)
        m_controller->cancel(41);
    // The controller first, then the shop's routes, then the server they are on.
    if (m_rig)
        m_rig->base.controller.reset();
    m_controller = nullptr;
    m_shop.reset();
    m_rig.reset();
}

QObject *TestFakeContract::realObject(const QString &name) const
{
    if (name == u"App")
        return m_controller;
    if (name == u"Engine")
        return m_controller->engineLibrary();
    if (name == u"Projects")
        return m_controller->projectLibrary();
    if (name == u"Samples")
        return m_controller->sampleLibrary();
    if (name == u"Packs")
        return m_controller->packLibrary();
    if (name == u"Learn")
        return m_controller->learnFeed();
    return nullptr;
}

QVariantList TestFakeContract::realRows(const QString &list) const
{
    const QStringList parts = list.split(u'.');
    QObject *object = realObject(parts.at(0));
    if (!object || parts.size() < 2)
        return {};
    const QVariant value = object->property(parts.at(1).toLatin1().constData());
    // A map is a list of one row, unless it is empty.
    QVariantList rows = value.typeId() == QMetaType::QVariantMap
        ? (value.toMap().isEmpty() ? QVariantList {} : QVariantList { value })
        : value.toList();
    for (int depth = 2; depth < parts.size(); ++depth) {
        QVariantList inner;
        for (const QVariant &row : std::as_const(rows))
            inner.append(row.toMap().value(parts.at(depth)).toList());
        rows = inner;
    }
    return rows;
}

bool TestFakeContract::fillRealLists()
{
    m_rig = std::make_unique<ql::test::HubWindowRig>();
    if (!m_rig->published)
        return false;
    m_rig->base.ownGame(41, u"Tide"_qs, 4101);
    m_shop = std::make_unique<ql::dev::ShopService>(&m_rig->base.server, m_rig->base.signIn.get());
    m_shop->setCatalogue(ql::dev::ShopService::demoCatalogue());
    const qint64 paid = m_shop->catalogue().constLast().id;
    m_shop->addPaidOrder(m_rig->base.signIn->account().sub, paid,
                         QDateTime(QDate(2026, 5, 30), QTime(9, 0), Qt::UTC));
    // A project in a folder of its own with a copy of a demo pack, so that the pack rows have
    // project rows under them.
    const QString folder = m_projects.filePath(u"Grove"_qs);
    if (!ql::test::writeFile(folder + u"/Grove.quorproj"_qs,
                             R"({"name": "Grove", "engineVersion": "1.4.0"})")
        || !ql::test::writeFile(folder + u"/Packs/ForestKit/pack.json"_qs,
                                ql::dev::EngineCatalogues::packManifest(
                                    u"ForestKit"_qs, u"Forest Kit"_qs, u"1.0.0"_qs)))
        return false;
    // The game's download stalls after its first bytes, so that it stays in the queue as the
    // running job.
    ql::dev::MirrorFault stall;
    stall.stallAfter = 1000;
    m_rig->base.mirror->setDefaultFault(stall);
    if (!m_rig->base.startSignedIn())
        return false;
    m_controller = m_rig->base.controller.get();
    m_controller->projectLibrary()->addFolderPath(m_projects.path());
    m_controller->learnFeed()->refresh();
    m_controller->install(41);
    m_controller->loadOrders();
    m_controller->loadSubscription();
    return QTest::qWaitFor(
        [this] {
            for (const RowShape &shape : rowShapes) {
                if (realRows(QString::fromLatin1(shape.list)).isEmpty())
                    return false;
            }
            return m_controller->active().value(u"state"_qs) != u"Starting"_qs;
        },
        20000);
}

void TestFakeContract::rows_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("key");
    for (const RowShape &shape : rowShapes) {
        for (const QString &key : shape.keys)
            QTest::addRow("%s key %s", shape.list, qPrintable(key))
                << QString::fromLatin1(shape.list) << key;
    }
}

void TestFakeContract::rows()
{
    QFETCH(QString, list);
    QFETCH(QString, key);
    if (!m_rig)
        m_filled = fillRealLists();
    const QVariantList rows = realRows(list);
    QVERIFY2(!rows.isEmpty(), qPrintable(u"the real %1 stayed empty"_qs.arg(list)));
    QVERIFY(m_filled);
    for (const QVariant &row : rows)
        QVERIFY2(row.toMap().contains(key),
                 qPrintable(u"a row of the real %1 has no %2"_qs.arg(list, key)));
}

void TestFakeContract::properties_data()
{
    QTest::addColumn<int>("pair");
    QTest::addColumn<QByteArray>("name");
    for (int i = 0; i < int(std::size(pairs)); ++i) {
        const QMetaObject *fake = pairs[i].fake;
        for (int p = fake->propertyOffset(); p < fake->propertyCount(); ++p) {
            const QMetaProperty property = fake->property(p);
            QTest::addRow("%s property %s", qPrintable(shortName(pairs[i].real)), property.name())
                << i << QByteArray(property.name());
        }
    }
}

void TestFakeContract::properties()
{
    QFETCH(int, pair);
    QFETCH(QByteArray, name);
    const QMetaObject *fake = pairs[pair].fake;
    const QMetaObject *real = pairs[pair].real;
    const int index = real->indexOfProperty(name.constData());
    QVERIFY2(
        index >= 0,
        qPrintable(u"%1 has no property %2"_qs.arg(shortName(real), QString::fromLatin1(name))));
    QCOMPARE(describe(fake->property(fake->indexOfProperty(name.constData()))),
             describe(real->property(index)));
}

void TestFakeContract::methods_data()
{
    QTest::addColumn<int>("pair");
    QTest::addColumn<QByteArray>("signature");
    for (int i = 0; i < int(std::size(pairs)); ++i) {
        const QMetaObject *fake = pairs[i].fake;
        for (int m = fake->methodOffset(); m < fake->methodCount(); ++m) {
            const QMetaMethod method = fake->method(m);
            if (!reachable(method))
                continue;
            QTest::addRow("%s %s %s", qPrintable(shortName(pairs[i].real)),
                          kindOf(method.methodType()), method.methodSignature().constData())
                << i << method.methodSignature();
        }
    }
}

void TestFakeContract::methods()
{
    QFETCH(int, pair);
    QFETCH(QByteArray, signature);
    const QMetaObject *fake = pairs[pair].fake;
    const QMetaObject *real = pairs[pair].real;
    const int index = real->indexOfMethod(signature.constData());
    QVERIFY2(index >= 0,
             qPrintable(u"%1 has no %2"_qs.arg(shortName(real), QString::fromLatin1(signature))));
    QCOMPARE(describe(fake->method(fake->indexOfMethod(signature.constData()))),
             describe(real->method(index)));
}

QTEST_MAIN(TestFakeContract)
#include "tst_fakecontract.moc"
