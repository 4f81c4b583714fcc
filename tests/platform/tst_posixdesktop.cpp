// "Show in folder" on posix: the freedesktop file-manager interface of the session bus gets the
// file's URI. A file manager of the test's own owns the name on a private session bus (test.sh
// runs the tests under one); without a bus there is nothing to talk to and the case skips.
#include "platform/desktop.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#undef signals
#include <gio/gio.h>

namespace {

// GDBus passes on only calls that fit this description. The argument types, a list of strings and
// one string, must agree with the format that call() unpacks.
const char introspection[] = "<node><interface name='org.freedesktop.FileManager1'>"
                             "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
                             "<arg type='s' name='startupId' direction='in'/></method>"
                             "</interface></node>";

// Stands in for the desktop's file manager and records the URIs it is asked to show. GLib keeps a
// plain pointer to it as callback data, so it must stay at its address until the destructor has
// withdrawn the registrations.
struct FakeFileManager
{
    QStringList shown;
    GDBusConnection *bus = nullptr;
    guint object = 0;
    guint name = 0;
    // Set by a callback once the bus has granted the name, so it turns true only while GLib's
    // default context is being run.
    bool owned = false;

    static void call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                     const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                     gpointer self)
    {
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter *uris = nullptr;
            const gchar *startup = nullptr;
            // The iterator is a new object and is freed below; the strings are borrowed from the
            // message and must not be freed.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar *uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri))
                static_cast<FakeFileManager *>(self)->shown.append(QString::fromUtf8(uri));
            g_variant_iter_free(uris);
        }
        // The call is answered with an empty result whatever the method was, since a caller left
        // without a reply would wait for its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    bool start()
    {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus)
            return false;
        GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable {
            &FakeFileManager::call, nullptr, nullptr, { nullptr }
        };
        // The object is registered before the name is requested, so whoever sees the name on the
        // bus finds the object behind it.
        object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                   node->interfaces[0], &vtable, this, nullptr,
                                                   nullptr);
        g_dbus_node_info_unref(node);
        // Without queueing, a name that already has an owner is not waited for: owned then stays
        // false and the test fails at its pump().
        name = g_bus_own_name_on_connection(
            bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection *, const gchar *, gpointer self) {
                static_cast<FakeFileManager *>(self)->owned = true;
            },
            nullptr, this, nullptr);
        // Says only that the object is in place; the name arrives later, which is why the test
        // waits for owned separately.
        return object != 0;
    }

    // The name and the object go first because both need the connection. Zero or null marks a step
    // that start() never reached.
    ~FakeFileManager()
    {
        if (name)
            g_bus_unown_name(name);
        if (object)
            g_dbus_connection_unregister_object(bus, object);
        if (bus)
            g_object_unref(bus);
    }
};

// Runs GLib's default context (the fake's) and Qt's until the condition holds.
template<typename Condition> bool pump(Condition condition)
{
    // Gives up after 1000 rounds of about 5 ms, roughly five seconds, so a missing call fails the
    // test instead of hanging it.
    for (int i = 0; i < 1000 && !condition(); ++i) {
        // Handles what is pending without blocking, so Qt's events get their turn in each round.
        while (g_main_context_iteration(nullptr, FALSE)) { }
        QTest::qWait(5);
    }
    return condition();
}

} // namespace

class TestPosixDesktop : public QObject
{
    Q_OBJECT

private slots:
    void showInFolderAsksTheFileManager();
};

void TestPosixDesktop::showInFolderAsksTheFileManager()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("no session bus; test.sh runs this under dbus-run-session");
    FakeFileManager manager;
    QVERIFY(manager.start());
    // The name must be owned before the request is sent, or the bus would have nobody on the
    // test's side to deliver it to.
    QVERIFY(pump([&] { return manager.owned; }));
    QTemporaryDir dir;
    // The space and the # must be escaped: the URI ends in My%20Game/Orbit%20%231.quorproj. A bare
    // # would start a fragment and cut the name. Neither the folder nor the file is created, so
    // the request is made without them.
    const QString file = dir.filePath(QStringLiteral("My Game/Orbit #1.quorproj"));
    const std::unique_ptr<ql::platform::Desktop> desktop = ql::platform::createSystemDesktop();
    QVERIFY(desktop->showInFolder(file.toStdString()));
    // The fake handles the call in GLib's default context, so its record is waited for.
    QVERIFY(pump([&] { return !manager.shown.isEmpty(); }));
    QCOMPARE(manager.shown, QStringList { QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded) });
}

QTEST_GUILESS_MAIN(TestPosixDesktop)
#include "tst_posixdesktop.moc"
