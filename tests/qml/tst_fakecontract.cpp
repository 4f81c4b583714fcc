// The fake back ends of the QML tests against the real classes they stand in for: every
// property, signal and invokable a fake offers must exist in the real class with the same type,
// signature, access and change signal, or the page tests would pass against a member the program
// does not have.

#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller.h"
#include "tests/qml/support/fakeapp.h"
#include "tests/qml/support/fakehub.h"

#include <QApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QTest>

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

} // namespace

class TestFakeContract : public QObject
{
    Q_OBJECT

private slots:
    void properties_data();
    void properties();
    void methods_data();
    void methods();
};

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
