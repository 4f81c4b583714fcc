#include "engine/fileassociation.h"

#include "platform/registry.h"
#include "platform/shell.h"

namespace {

using ql::platform::Registry;
using ql::platform::RegistryRoot;
using ql::platform::RegistryView;

constexpr auto hkcu = RegistryRoot::CurrentUser;
constexpr auto view = RegistryView::Default;

// The longest string the association code reads back (1024 bytes with the terminator); a longer
// value counts as absent.
constexpr std::size_t maxReadLength = 511;

QString progId()
{
    return QStringLiteral("QuorLaunch.QuorEngineProject");
}

QString previousValueName()
{
    return QStringLiteral("QuorLaunchPrevious");
}

std::u16string u16(const QString &text)
{
    return text.toStdU16String();
}

// An empty text when the value is missing, not a string, or longer than the read buffer.
QString readRegString(Registry &registry, const QString &key, const QString &name)
{
    const std::optional<std::u16string> value
        = registry.readString(hkcu, view, u16(key), u16(name));
    if (!value || value->size() > maxReadLength)
        return QString();
    return QString::fromStdU16String(*value);
}

} // namespace

QString classesRootKey()
{
    return QStringLiteral("Software\\Classes");
}

void unregisterFileAssociation(Registry &registry, ql::platform::Shell &shell,
                               const QString &classesRoot)
{
    const QString extensionKey = classesRoot + QStringLiteral("\\.quorproj");
    const QString openWithKey = classesRoot + QStringLiteral("\\.quorproj\\OpenWithProgids");
    const QString progIdKey = classesRoot + u'\\' + progId();

    // Every step runs whatever the others did: a half-removed association is removed the rest of
    // the way.
    registry.deleteTree(hkcu, view, u16(progIdKey));
    registry.deleteValue(hkcu, view, u16(openWithKey), u16(progId()));

    // Only while the extension is still ours: another program that took it meanwhile keeps it.
    if (readRegString(registry, extensionKey, QString()) == progId()) {
        const QString previous = readRegString(registry, extensionKey, previousValueName());
        if (previous.isEmpty())
            registry.deleteValue(hkcu, view, u16(extensionKey), std::u16string());
        else
            registry.writeString(hkcu, view, u16(extensionKey), std::u16string(), u16(previous));
    }
    registry.deleteValue(hkcu, view, u16(extensionKey), u16(previousValueName()));

    registry.deleteEmptyKey(hkcu, view, u16(openWithKey));
    registry.deleteEmptyKey(hkcu, view, u16(extensionKey));

    // A test root is nothing the shell reads.
    if (classesRoot.compare(classesRootKey(), Qt::CaseInsensitive) == 0)
        shell.notifyAssociationsChanged();
}
