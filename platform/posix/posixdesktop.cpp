/*
 * Opens folders and links with the desktop's default handler, and shows a file in its folder
 * through the file manager's D-Bus interface. showInFolder() first asks the session bus whether
 * that interface is running or can be started; if not, or without a bus, it falls back to opening
 * the parent folder. Paths become URIs before they are handed on, while links go to the handler as
 * given.
 */
#include "platform/desktop.h"
#include "platform/posix/posixlogging.h"

// GIO's headers use "signals" as a field name, which Qt's keywords would replace.
#undef signals
#include <gio/gio.h>

namespace ql::platform {

namespace {

constexpr char fileManagerName[] = "org.freedesktop.FileManager1";

// An empty result stands for a failed conversion; launchDefault() refuses it.
std::string fileUri(const std::string &path)
{
    GFile *file = g_file_new_for_path(path.c_str());
    char *uri = g_file_get_uri(file);
    std::string result = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return result;
}

bool launchDefault(const std::string &uri)
{
    if (uri.empty())
        return false;
    GError *failure = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure);
    if (!ok) {
        qCInfo(lcPlatform, "no default handler: %s", failure ? failure->message : "unknown");
        g_clear_error(&failure);
    }
    return ok;
}

// The session's file manager interface, when the bus has it running or can start it.
bool fileManagerOnBus(GDBusConnection *bus)
{
    // The first question finds a file manager already running, the second one the bus could start.
    // A call that fails or exceeds 1000 ms counts as no answer, and the next is tried.
    for (const char *method : { "NameHasOwner", "ListActivatableNames" }) {
        const bool hasOwner = std::string(method) == "NameHasOwner";
        GVariant *reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            hasOwner ? g_variant_new("(s)", fileManagerName) : nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!reply)
            continue;
        bool found = false;
        if (hasOwner) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            found = owned;
        } else {
            GVariantIter *names = nullptr;
            g_variant_get(reply, "(as)", &names);
            const char *name = nullptr;
            // "&s" lends a pointer into the reply instead of copying, so the names must be
            // compared before the reply is released.
            while (g_variant_iter_next(names, "&s", &name))
                found = found || std::string(name) == fileManagerName;
            g_variant_iter_free(names);
        }
        g_variant_unref(reply);
        if (found)
            return true;
    }
    return false;
}

class PosixDesktop final : public Desktop
{
public:
    bool openFolder(const std::string &folder) override { return launchDefault(fileUri(folder)); }
    bool openLink(const std::string &url) override { return launchDefault(url); }

    bool showInFolder(const std::string &file) override
    {
        GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus && fileManagerOnBus(bus)) {
            const std::string uri = fileUri(file);
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&items, "s", uri.c_str());
            // Not waited for: the file manager may take its time to come up.
            g_dbus_connection_call(bus, fileManagerName, "/org/freedesktop/FileManager1",
                                   fileManagerName, "ShowItems", g_variant_new("(ass)", &items, ""),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            // The call above only queues its message; the flush waits until it is written out, so
            // that it is not lost if the process ends soon after.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
            // True means the request was sent, not that a window appeared.
            return true;
        }
        if (bus)
            g_object_unref(bus);
        // "/a/b.txt" gives "/a", "/b.txt" gives "/", and a bare "b.txt" gives ".".
        const std::string::size_type slash = file.find_last_of('/');
        return openFolder(slash == std::string::npos ? std::string(".")
                                                     : (slash == 0 ? "/" : file.substr(0, slash)));
    }
};

} // namespace

std::unique_ptr<Desktop> createSystemDesktop()
{
    return std::make_unique<PosixDesktop>();
}

} // namespace ql::platform
