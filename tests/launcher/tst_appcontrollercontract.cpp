// The QML contract of App as the window and its fake singletons rely on it: every signal,
// invokable and property, in meta-object order, with its signature.

#include "launcher/appcontroller.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QTest>

namespace {

// One row of the expected method table. Its three strings are joined as "kind signature ->
// result", for example "signal authChanged() -> void", and compared with the same text built from
// the meta-object.
struct Method
{
    // Holds "signal" or "method". The count check compares this text with "signal", and any other
    // value counts as a method.
    const char *kind;
    // The signature as Qt's moc normalizes it, with types only and no spaces or parameter names,
    // as in "install(qlonglong,QString)". Another spelling of the same type would not match.
    const char *signature;
    const char *result;
};

// kind, signature, result type: the contract table, in order.
const Method Methods[] = {
    { "signal", "authChanged()", "void" },
    { "signal", "onlineChanged()", "void" },
    { "signal", "noticeChanged()", "void" },
    { "signal", "purchaseChanged()", "void" },
    { "signal", "ordersChanged()", "void" },
    { "signal", "subscriptionChanged()", "void" },
    { "signal", "libraryChanged()", "void" },
    { "signal", "storeChanged()", "void" },
    { "signal", "appDetailChanged()", "void" },
    { "signal", "queueChanged()", "void" },
    { "signal", "activeChanged()", "void" },
    { "signal", "settingsChanged()", "void" },
    { "signal", "updateChanged()", "void" },
    { "method", "checkForUpdates()", "void" },
    { "method", "applyUpdate()", "void" },
    { "method", "quitApp()", "void" },
    { "method", "signIn()", "void" },
    { "method", "cancelSignIn()", "void" },
    { "method", "signOut()", "void" },
    { "method", "refresh()", "void" },
    { "method", "searchStore(QString)", "void" },
    { "method", "openApp(qlonglong)", "void" },
    { "method", "claim(qlonglong)", "void" },
    { "method", "buy(qlonglong)", "void" },
    { "method", "stopWaitingForPurchase()", "void" },
    { "method", "loadOrders()", "void" },
    { "method", "refund(qlonglong)", "void" },
    { "method", "loadSubscription()", "void" },
    { "method", "subscribe(QString)", "void" },
    { "method", "stopWaitingForSubscription()", "void" },
    { "method", "cancelSubscription()", "void" },
    { "method", "resumeSubscription()", "void" },
    { "method", "openBillingPortal()", "void" },
    { "method", "install(qlonglong,QString)", "void" },
    { "method", "install(qlonglong)", "void" },
    { "method", "update(qlonglong)", "void" },
    { "method", "play(qlonglong)", "void" },
    { "method", "verify(qlonglong)", "void" },
    { "method", "uninstall(qlonglong)", "void" },
    { "method", "openFolder(qlonglong)", "void" },
    { "method", "updatePolicy(qlonglong)", "int" },
    { "method", "setUpdatePolicy(qlonglong,int)", "void" },
    { "method", "pause(qlonglong,QString)", "void" },
    { "method", "pause(qlonglong)", "void" },
    { "method", "resume(qlonglong,QString)", "void" },
    { "method", "resume(qlonglong)", "void" },
    { "method", "cancel(qlonglong,QString)", "void" },
    { "method", "cancel(qlonglong)", "void" },
    { "method", "moveInQueue(qlonglong,int,QString)", "void" },
    { "method", "moveInQueue(qlonglong,int)", "void" },
    { "method", "addLibrary(QUrl)", "void" },
    { "method", "removeLibrary(QString)", "void" },
    { "method", "dismissNotice()", "void" },
    { "method", "formatBytes(qlonglong)", "QString" },
    { "method", "formatDuration(qlonglong)", "QString" },
    { "method", "formatPlaytime(qlonglong)", "QString" },
};

// One row of the expected property table, matched by its position and not looked up by name.
struct Property
{
    const char *name;
    // Compared as text with QMetaProperty::typeName(), so writing "qint64" where Qt reports
    // "qlonglong" would fail.
    const char *type;
    bool writable;
    const char *notify; // empty: constant
};

// Row i is checked against the i-th property that the controller itself declares. A property
// inserted in the middle of the class therefore needs its row at the same place, or the rows after
// it fail too.
const Property Properties[] = {
    { "authState", "int", false, "authChanged" },
    { "account", "QString", false, "authChanged" },
    { "online", "bool", false, "onlineChanged" },
    { "notice", "QString", false, "noticeChanged" },
    { "purchaseAppId", "qlonglong", false, "purchaseChanged" },
    { "purchaseState", "QString", false, "purchaseChanged" },
    { "orders", "QVariantList", false, "ordersChanged" },
    { "subscriptionOffer", "QVariantMap", false, "subscriptionChanged" },
    { "subscription", "QVariantMap", false, "subscriptionChanged" },
    { "subscribing", "bool", false, "subscriptionChanged" },
    { "library", "QVariantList", false, "libraryChanged" },
    { "store", "QVariantList", false, "storeChanged" },
    { "storeLoading", "bool", false, "storeChanged" },
    { "appDetail", "QVariantMap", false, "appDetailChanged" },
    { "appDetailFailed", "bool", false, "appDetailChanged" },
    { "queue", "QVariantList", false, "queueChanged" },
    { "active", "QVariantMap", false, "activeChanged" },
    { "activeChunks", "QByteArray", false, "activeChanged" },
    { "libraries", "QStringList", false, "settingsChanged" },
    { "connections", "int", true, "settingsChanged" },
    { "limitMbps", "int", true, "settingsChanged" },
    { "scheduleEnabled", "bool", true, "settingsChanged" },
    { "scheduleStart", "int", true, "settingsChanged" },
    { "scheduleEnd", "int", true, "settingsChanged" },
    { "theme", "QString", true, "settingsChanged" },
    { "minimizeToTray", "bool", true, "settingsChanged" },
    { "startAtLogin", "bool", true, "settingsChanged" },
    { "notifications", "bool", true, "settingsChanged" },
    { "version", "QString", false, "" },
    { "updateVersion", "QString", false, "updateChanged" },
    { "updateStatus", "QString", false, "updateChanged" },
    { "updatesEnabled", "bool", false, "" },
};

} // namespace

// The tests read the static meta-object and create no controller, so they need no service, library
// folder or signed-in account.
class tst_AppControllerContract : public QObject
{
    Q_OBJECT

private slots:
    void methodsInOrder();
    void propertiesInOrder();
    void writeAccessorsAreNamedAfterTheirProperty();
};

// Builds one line of text for each method of the controller, does the same for the table, and
// compares the two lists. A missing, added, renamed or moved method, or a changed result type,
// makes them differ.
void tst_AppControllerContract::methodsInOrder()
{
    const QMetaObject &meta = AppController::staticMetaObject;
    QStringList actual;
    // Starting at methodOffset() leaves out the methods inherited from QObject, such as
    // destroyed() and deleteLater(), which are not part of the contract.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // Nothing of the controller is a slot: QML reaches it only through invokables.
        QVERIFY2(method.methodType() != QMetaMethod::Slot, method.methodSignature().constData());
        // The signature is passed as the failure message, so the log names the method that is not
        // public.
        QVERIFY2(method.access() == QMetaMethod::Public, method.methodSignature().constData());
        // Slots were ruled out above, so whatever is not a signal here is an invokable and gets
        // the kind "method".
        const char *kind = method.methodType() == QMetaMethod::Signal ? "signal" : "method";
        actual.append(QStringLiteral("%1 %2 -> %3")
                          .arg(QLatin1String(kind), QString::fromLatin1(method.methodSignature()),
                               QString::fromLatin1(method.typeName())));
    }
    QStringList expected;
    for (const Method &m : Methods)
        expected.append(
            QStringLiteral("%1 %2 -> %3")
                .arg(QLatin1String(m.kind), QLatin1String(m.signature), QLatin1String(m.result)));
    // A failed comparison leaves the test function, so the lookups by name further down run only
    // when every row of the table exists in the meta-object.
    QCOMPARE(actual, expected);

    // The contract's counts, so a member added in the wrong section shows at once.
    int signalCount = 0;
    // Each comparison adds 1 for a signal and 0 for a method.
    for (const Method &m : Methods)
        signalCount += qstrcmp(m.kind, "signal") == 0;
    // Both numbers must be changed by hand together with the table: 13 signals and 43 methods make
    // its 56 rows. A method with a default argument counts twice, once for each form.
    QCOMPARE(signalCount, 13);
    QCOMPARE(int(std::size(Methods)) - signalCount, 43);

    // The default-argument pairs are clones of one method, so QML calls both forms alike.
    for (const char *name : { "install(qlonglong)", "pause(qlonglong)", "resume(qlonglong)",
                              "cancel(qlonglong)", "moveInQueue(qlonglong,int)" }) {
        // indexOfMethod() needs the exact normalized signature and gives -1 for an unknown one.
        const QMetaMethod method = meta.method(meta.indexOfMethod(name));
        QVERIFY2(method.attributes() & QMetaMethod::Cloned, name);
    }
    // Being const is not part of the compared text, so it is checked separately for these two
    // methods.
    QVERIFY(meta.method(meta.indexOfMethod("formatBytes(qlonglong)")).isConst());
    QVERIFY(meta.method(meta.indexOfMethod("updatePolicy(qlonglong)")).isConst());
}

// Walks the table and the controller's own properties in step, comparing name, type, writability
// and notify signal at each index.
void tst_AppControllerContract::propertiesInOrder()
{
    const QMetaObject &meta = AppController::staticMetaObject;
    // With equal counts, every index used in the loop is valid on both sides, and a property
    // without a row fails here at once.
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), int(std::size(Properties)));
    for (int i = 0; i < int(std::size(Properties)); ++i) {
        const Property &want = Properties[i];
        const QMetaProperty property = meta.property(meta.propertyOffset() + i);
        QCOMPARE(property.name(), want.name);
        QCOMPARE(property.typeName(), want.type);
        QVERIFY2(property.isWritable() == want.writable, want.name);
        // Tests the first character: an empty string starts with its terminator, which is zero,
        // and so selects the constant branch.
        if (*want.notify) {
            QVERIFY2(property.hasNotifySignal(), want.name);
            // name() has no parentheses, unlike the signatures in the method table: "authChanged",
            // not "authChanged()".
            QCOMPARE(property.notifySignal().name(), QByteArray(want.notify));
            QVERIFY2(!property.isConstant(), want.name);
        } else {
            // A property with neither a notify signal nor CONSTANT would make QML warn about
            // bindings to it and leave them stale, so one of the two is required.
            QVERIFY2(!property.hasNotifySignal(), want.name);
            QVERIFY2(property.isConstant(), want.name);
        }
    }
}

// Derives the setter's signature from each writable row and requires that the meta-object does not
// know it.
void tst_AppControllerContract::writeAccessorsAreNamedAfterTheirProperty()
{
    // The WRITE accessors are plain functions, not invokables; QML writes through the property.
    const QMetaObject &meta = AppController::staticMetaObject;
    for (const Property &p : Properties) {
        if (!p.writable)
            continue;
        // For "connections" this gives "setconnections". Upper-casing index 3, the first letter
        // after "set", makes it "setConnections".
        QByteArray setter = "set" + QByteArray(p.name);
        setter[3] = QChar::toUpper(setter.at(3));
        // The full signature, such as "setConnections(int)", must give a negative index. Marking a
        // setter as invokable or as a slot would make it findable and fail here.
        QVERIFY2(meta.indexOfMethod(QByteArray(setter + "(" + p.type + ")").constData()) < 0,
                 setter.constData());
    }
}

// The test needs no window, so it runs with a QCoreApplication.
QTEST_GUILESS_MAIN(tst_AppControllerContract)
#include "tst_appcontrollercontract.moc"
