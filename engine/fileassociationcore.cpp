/*
 * Writes and removes the per-user registry values that make the program the handler of .quorproj
 * files. Registering first saves a foreign handler's ProgID beside the extension, then fills the
 * program's own ProgID key and last points the extension at it. Unregistering reads that saved
 * ProgID to put the former handler back, provided the extension still names this program. Both
 * keep track of whether they touched anything, and the shell is notified only if so and if the
 * root is the real one.
 */
#include "engine/fileassociationcore.h"

#include "platform/registry.h"
#include "platform/shell.h"

namespace ql::association {

namespace {

using platform::Registry;
using platform::RegistryRoot;
using platform::RegistryView;

constexpr auto hkcu = RegistryRoot::CurrentUser;
constexpr auto view = RegistryView::Default;
constexpr std::size_t maxReadLength = 511;

const std::u16string previousName = u"QuorLaunchPrevious";

char16_t lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

// Sets the default value of `key` unless it already holds exactly `value`; `written` tells
// whether it had to be written.
bool ensureDefault(Registry &registry, const std::u16string &key, const std::u16string &value,
                   bool &written)
{
    // A missing value comes back as nullopt, which equals no string, so it is written even when
    // `value` is empty.
    if (registry.readString(hkcu, view, key, std::u16string()) == value)
        return true;
    written = true;
    return registry.writeString(hkcu, view, key, std::u16string(), value);
}

} // namespace

const std::u16string &progId()
{
    // Besides being the key name and the extension's default value, this text is the value name
    // under OpenWithProgids; all three must match for unregistering to find them.
    static const std::u16string id = u"QuorLaunch.QuorEngineProject";
    return id;
}

bool isClassesRoot(const std::u16string &root)
{
    // Already in lower case, so only the letters of `root` are folded. A longer path such as
    // "Software\Classes\Test" fails on its length alone.
    const std::u16string real = u"software\\classes";
    if (root.size() != real.size())
        return false;
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (lower(root[i]) != real[i])
            return false;
    }
    return true;
}

std::u16string readRegString(Registry &registry, const std::u16string &key,
                             const std::u16string &name)
{
    const std::optional<std::u16string> value = registry.readString(hkcu, view, key, name);
    if (!value || value->size() > maxReadLength)
        return std::u16string();
    return *value;
}

std::u16string associatedProgId(Registry &registry, const std::u16string &root)
{
    return readRegString(registry, root + u"\\.quorproj", std::u16string());
}

bool registerAssociation(Registry &registry, platform::Shell &shell, const std::u16string &root,
                         const std::u16string &programPath, const std::u16string &description)
{
    const std::u16string extensionKey = root + u"\\.quorproj";
    const std::u16string progIdKey = root + u"\\" + progId();
    bool written = false;

    const std::u16string current = readRegString(registry, extensionKey, std::u16string());
    // When the program is already the handler, `current` is its own ProgID and the saved one stays
    // as it is. So registering twice over "Other.Project" still leaves "Other.Project" to go back
    // to.
    if (!current.empty() && current != progId()
        && registry.readString(hkcu, view, extensionKey, previousName) != current) {
        written = true;
        registry.writeString(hkcu, view, extensionKey, previousName, current);
    }
    // The quotes keep a path with spaces in one piece: C:\My Apps\q.exe gives the icon "C:\My
    // Apps\q.exe",0 and the command "C:\My Apps\q.exe" --open-project "%1", where the shell puts
    // the project's path for %1.
    const std::u16string quoted = u"\"" + programPath + u"\"";
    // The chain stops at the first failed write. The extension comes last, so it is not pointed at
    // a ProgID whose description, icon or command could not be written.
    const bool ok = ensureDefault(registry, progIdKey, description, written)
        && ensureDefault(registry, progIdKey + u"\\DefaultIcon", quoted + u",0", written)
        && ensureDefault(registry, progIdKey + u"\\shell\\open\\command",
                         quoted + u" --open-project \"%1\"", written)
        && ensureDefault(registry, extensionKey, progId(), written);
    if (!ok)
        return false;
    const std::u16string openWithKey = root + u"\\.quorproj\\OpenWithProgids";
    // In this key the value's name carries the ProgID and its data stays empty. The entry is an
    // extra: a failed write here does not make the registration fail.
    if (registry.readString(hkcu, view, openWithKey, progId()) != std::u16string()) {
        written = true;
        registry.writeString(hkcu, view, openWithKey, progId(), std::u16string());
    }
    // Telling the shell makes Explorer reread every association: only for a real change.
    if (written && isClassesRoot(root))
        shell.notifyAssociationsChanged();
    return true;
}

void unregisterAssociation(Registry &registry, platform::Shell &shell, const std::u16string &root)
{
    const std::u16string extensionKey = root + u"\\.quorproj";
    const std::u16string openWithKey = root + u"\\.quorproj\\OpenWithProgids";
    bool changed = false;

    // Every step runs whatever the others did: a half-removed association is removed the rest of
    // the way.
    changed |= registry.deleteTree(hkcu, view, root + u"\\" + progId());
    // The |= operator evaluates its right side even when `changed` is already true; || would skip
    // the remaining removals.
    changed |= registry.deleteValue(hkcu, view, openWithKey, progId());

    // Only while the extension is still ours: another program that took it meanwhile keeps it.
    if (readRegString(registry, extensionKey, std::u16string()) == progId()) {
        const std::u16string previous = readRegString(registry, extensionKey, previousName);
        if (previous.empty()) {
            changed |= registry.deleteValue(hkcu, view, extensionKey, std::u16string());
        } else {
            registry.writeString(hkcu, view, extensionKey, std::u16string(), previous);
            changed = true;
        }
    }
    changed |= registry.deleteValue(hkcu, view, extensionKey, previousName);

    // The subkey goes before its parent, which is not empty as long as the subkey exists.
    changed |= registry.deleteEmptyKey(hkcu, view, openWithKey);
    changed |= registry.deleteEmptyKey(hkcu, view, extensionKey);

    // A test root is nothing the shell reads.
    if (changed && isClassesRoot(root))
        shell.notifyAssociationsChanged();
}

} // namespace ql::association
