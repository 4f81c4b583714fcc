/*
 * Keeps a registry with two roots in one JSON file, registry.json. A call checks and splits the
 * key path, loads the file afresh into a tree of keys and then looks up or edits that tree; no
 * contents stay in memory between calls. Changes go through modify(), which holds a lock file
 * across load, edit and save, so that two writers cannot undo each other's work. Readers take no
 * lock and rely on the save replacing the file in one step.
 */
#include "platform/posix/posixregistry.h"

#include "platform/posix/posixlogging.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <vector>

namespace ql::platform {

namespace {

// Limits of the Windows registry that callers could otherwise only meet there.
constexpr qsizetype maxKeyNameLength = 255;
// Counted in UTF-16 units, as QString::size() counts, so a character outside the basic plane takes
// two.
constexpr qsizetype maxValueNameLength = 16383;
constexpr int maxDepth = 512;
constexpr int lockTimeoutMs = 10000;
// Written by save() and demanded by load(): a file with another number is refused whole, so
// raising this shuts out existing files unless load() accepts both.
constexpr int fileFormat = 1;

// isDword tells which of text and number counts; the write methods reset the other one, so a value
// that changes type carries nothing over.
struct Value
{
    QString name;
    bool isDword = false;
    QString text;
    quint32 number = 0;
};

// Owns its subtree by value, so erasing a key drops everything below it. Inserting or erasing a
// subkey may move its siblings, so pointers into the vector do not outlive such a change.
struct Key
{
    QString name;
    std::vector<Value> values; // in the order they were first written, as Windows lists them
    std::vector<Key> subkeys; // sorted without regard to case, as Windows lists them
};

struct Tree
{
    Key currentUser;
    Key localMachine;
    Key &root(RegistryRoot root)
    {
        return root == RegistryRoot::LocalMachine ? localMachine : currentUser;
    }
};

// Must use the same comparison as lessName(), or the place lower_bound finds would not be where an
// equal name stands.
bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool lessName(const Key &key, const QString &name)
{
    return key.name.compare(name, Qt::CaseInsensitive) < 0;
}

// lower_bound gives the first key not less than the name, which may be a larger one, hence the
// equality check. With Alpha and Gamma stored, a search for "beta" lands on Gamma and yields null.
Key *child(Key &key, const QString &name)
{
    const auto it = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name, lessName);
    return it != key.subkeys.end() && sameName(it->name, name) ? &*it : nullptr;
}

// Sets `changed` when it inserts and leaves it alone otherwise, so the flag adds up over a chain
// of calls. An existing key keeps the spelling it was created with.
Key &childOrCreate(Key &key, const QString &name, bool &changed)
{
    const auto it = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name, lessName);
    if (it != key.subkeys.end() && sameName(it->name, name))
        return *it;
    changed = true;
    Key created;
    created.name = name;
    // Inserting at the lower bound keeps the vector sorted.
    return *key.subkeys.insert(it, std::move(created));
}

// Values stand in written order, so a binary search is not possible here.
Value *findValue(Key &key, const QString &name)
{
    for (Value &value : key.values) {
        if (sameName(value.name, name))
            return &value;
    }
    return nullptr;
}

bool validText(const QString &text)
{
    // Text that JSON (UTF-8) could not carry back unchanged, or that Windows would cut short.
    return !text.contains(QChar(u'\0')) && QStringView(text).isValidUtf16();
}

// The stored path of a key as its components, with the 32-bit view's redirection applied;
// nothing when the path is malformed. An empty list names the root itself.
std::optional<QStringList> components(RegistryRoot root, RegistryView view,
                                      const std::u16string &key)
{
    QString path = QString::fromStdU16String(key);
    if (!validText(path))
        return std::nullopt;
    // One trailing backslash is forgiven: "A\B\" is read as "A\B" and a lone "\" as the root.
    // After two, an empty component remains in the split and the path is refused.
    if (path.endsWith(u'\\'))
        path.chop(1);
    if (path.isEmpty())
        return QStringList();
    if (path.startsWith(u'\\'))
        return std::nullopt;
    QStringList parts = path.split(u'\\');
    if (parts.size() > maxDepth)
        return std::nullopt;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > maxKeyNameLength)
            return std::nullopt;
    }
    // In the 32-bit view "Software\Acme" on the machine root becomes "Software\WOW6432Node\Acme".
    // A path that already names WOW6432Node second stays as it is, so it is not redirected twice.
    // front() is valid because an empty path has returned above.
    if (root == RegistryRoot::LocalMachine && view == RegistryView::View32
        && sameName(parts.front(), QStringLiteral("Software"))
        && !(parts.size() > 1 && sameName(parts.at(1), QStringLiteral("WOW6432Node"))))
        parts.insert(1, QStringLiteral("WOW6432Node"));
    return parts;
}

// An empty name passes: in a registry it stands for the key's default value.
std::optional<QString> valueName(const std::u16string &name)
{
    QString text = QString::fromStdU16String(name);
    if (!validText(text) || text.size() > maxValueNameLength)
        return std::nullopt;
    return text;
}

// An empty list gives the root itself, so null means that a component is missing. Nothing is
// created on the way.
Key *resolve(Key &root, const QStringList &parts)
{
    Key *key = &root;
    for (const QString &part : parts) {
        key = child(*key, part);
        if (!key)
            return nullptr;
    }
    return key;
}

// The pointer stays valid on the way down: an insertion happens among the subkeys of the key it
// points to and does not move that key.
Key &resolveOrCreate(Key &root, const QStringList &parts, bool &changed)
{
    Key *key = &root;
    for (const QString &part : parts)
        key = &childOrCreate(*key, part, changed);
    return *key;
}

// Values and subkeys go into arrays, not objects keyed by name, because QJsonObject sorts its
// members and would lose the order in which values were first written.
QJsonObject keyToJson(const Key &key)
{
    QJsonObject object;
    object.insert(u"name", key.name);
    QJsonArray values;
    for (const Value &value : key.values) {
        QJsonObject entry;
        entry.insert(u"name", value.name);
        if (value.isDword) {
            entry.insert(u"type", QStringLiteral("REG_DWORD"));
            // qint64 keeps numbers above 2147483647 positive, and a double, as which they are read
            // back, holds any 32-bit number exactly.
            entry.insert(u"data", qint64(value.number));
        } else {
            entry.insert(u"type", QStringLiteral("REG_SZ"));
            entry.insert(u"data", value.text);
        }
        values.append(entry);
    }
    object.insert(u"values", values);
    QJsonArray subkeys;
    for (const Key &subkey : key.subkeys)
        subkeys.append(keyToJson(subkey));
    object.insert(u"keys", subkeys);
    return object;
}

// Missing `values` or `keys` read as empty, while one bad entry fails the whole file. On false
// `key` may be half filled; load() then discards the tree.
bool keyFromJson(const QJsonObject &object, Key &key, int depth)
{
    // The roots start at depth 0, and the test bounds the recursion for a deeply nested file. A
    // root's name may be empty but must be there as a string.
    if (depth > maxDepth || !object.value(u"name").isString())
        return false;
    key.name = object.value(u"name").toString();
    for (const QJsonValue &item : object.value(u"values").toArray()) {
        const QJsonObject entry = item.toObject();
        Value value;
        if (!entry.value(u"name").isString())
            return false;
        value.name = entry.value(u"name").toString();
        const QString type = entry.value(u"type").toString();
        const QJsonValue data = entry.value(u"data");
        if (type == u"REG_SZ" && data.isString()) {
            value.text = data.toString();
        } else if (type == u"REG_DWORD" && data.isDouble()) {
            const double number = data.toDouble();
            // The range test comes first because converting a double outside the range of qint64
            // is undefined. The round trip then rejects fractions: 1.5 becomes 1 and differs,
            // while 4294967295 passes.
            if (number < 0 || number > 4294967295.0 || number != double(qint64(number)))
                return false;
            value.isDword = true;
            value.number = quint32(qint64(number));
        } else {
            return false;
        }
        key.values.push_back(std::move(value));
    }
    for (const QJsonValue &item : object.value(u"keys").toArray()) {
        Key subkey;
        // A subkey without a name is refused: components() lets no empty component through, so no
        // path could reach it.
        if (!item.isObject() || !keyFromJson(item.toObject(), subkey, depth + 1)
            || subkey.name.isEmpty())
            return false;
        key.subkeys.push_back(std::move(subkey));
    }
    // A hand-edited file may list keys in any order; lookups need them sorted.
    std::stable_sort(key.subkeys.begin(), key.subkeys.end(),
                     [](const Key &a, const Key &b) { return lessName(a, b.name); });
    return true;
}

// Holds just the file's place, so several instances, in one process or more, see each other's
// saved changes on their next call.
class JsonRegistry final : public Registry
{
public:
    // An empty folder (no data location known) gives a registry that holds nothing and
    // refuses every write, rather than one in the working folder.
    explicit JsonRegistry(const QString &folder)
        : m_folder(folder)
        , m_path(folder.isEmpty() ? QString()
                                  : QDir(folder).filePath(QStringLiteral("registry.json")))
    {
    }

    // A dword of this name counts as absent and is not turned into text. A stored empty string
    // comes back as an empty string, not as nothing.
    std::optional<std::u16string> readString(RegistryRoot root, RegistryView view,
                                             const std::u16string &key,
                                             const std::u16string &name) override
    {
        const std::optional<Value> value = find(root, view, key, name);
        if (!value || value->isDword)
            return std::nullopt;
        return value->text.toStdU16String();
    }

    std::optional<std::uint32_t> readDword(RegistryRoot root, RegistryView view,
                                           const std::u16string &key,
                                           const std::u16string &name) override
    {
        const std::optional<Value> value = find(root, view, key, name);
        if (!value || !value->isDword)
            return std::nullopt;
        return value->number;
    }

    // Refuses an embedded null or an unpaired surrogate before the file is touched. An existing
    // dword of this name becomes a string.
    bool writeString(RegistryRoot root, RegistryView view, const std::u16string &key,
                     const std::u16string &name, const std::u16string &value) override
    {
        const QString text = QString::fromStdU16String(value);
        if (!validText(text))
            return false;
        return writeValue(root, view, key, name, [&text](Value &v) {
            v.isDword = false;
            v.text = text;
            v.number = 0;
        });
    }

    bool writeDword(RegistryRoot root, RegistryView view, const std::u16string &key,
                    const std::u16string &name, std::uint32_t value) override
    {
        return writeValue(root, view, key, name, [value](Value &v) {
            v.isDword = true;
            v.text.clear();
            v.number = value;
        });
    }

    // False also means that the key or value was not there; the file is then not rewritten. The
    // key stays even when its last value goes.
    bool deleteValue(RegistryRoot root, RegistryView view, const std::u16string &key,
                     const std::u16string &name) override
    {
        const std::optional<QStringList> parts = components(root, view, key);
        const std::optional<QString> valueText = valueName(name);
        if (!parts || !valueText)
            return false;
        return modify([&](Tree &tree, bool &changed) {
            Key *target = resolve(tree.root(root), *parts);
            if (!target)
                return false;
            const auto it
                = std::find_if(target->values.begin(), target->values.end(),
                               [&](const Value &v) { return sameName(v.name, *valueText); });
            if (it == target->values.end())
                return false;
            target->values.erase(it);
            changed = true;
            return true;
        });
    }

    bool deleteTree(RegistryRoot root, RegistryView view, const std::u16string &key) override
    {
        return deleteKey(root, view, key, false);
    }

    // The test for emptiness and the removal happen under one lock, so another writer going
    // through modify() cannot add something in between.
    bool deleteEmptyKey(RegistryRoot root, RegistryView view, const std::u16string &key) override
    {
        return deleteKey(root, view, key, true);
    }

    // False stands for a missing key, a malformed path and a failed load alike.
    bool keyExists(RegistryRoot root, RegistryView view, const std::u16string &key) override
    {
        const std::optional<QStringList> parts = components(root, view, key);
        Tree tree;
        return parts && load(tree) && resolve(tree.root(root), *parts);
    }

    // Lists one level, not the whole subtree. In the 32-bit view, listing Software on the machine
    // root gives the subkeys of Software\WOW6432Node.
    std::vector<std::u16string> subkeys(RegistryRoot root, RegistryView view,
                                        const std::u16string &key) override
    {
        return names(root, view, key, &Key::subkeys);
    }

    std::vector<std::u16string> valueNames(RegistryRoot root, RegistryView view,
                                           const std::u16string &key) override
    {
        return names(root, view, key, &Key::values);
    }

private:
    // Reads the whole file; an absent file is an empty registry. False (and logged) when the file
    // exists but cannot be read or parsed.
    bool load(Tree &tree) const
    {
        // keyFromJson() appends to what is there, so the tree must start empty.
        tree = Tree();
        if (m_folder.isEmpty())
            return false;
        QFile file(m_path);
        if (!file.exists())
            return true;
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcPlatform, "cannot read %s: %s", qPrintable(m_path),
                      qPrintable(file.errorString()));
            return false;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        const QJsonObject object = document.object();
        // A missing format reads as 0 and fails the comparison.
        bool ok = error.error == QJsonParseError::NoError && document.isObject()
            && object.value(u"format").toInt() == fileFormat;
        if (ok) {
            const QJsonValue user = object.value(u"HKEY_CURRENT_USER");
            const QJsonValue machine = object.value(u"HKEY_LOCAL_MACHINE");
            // A root that the file leaves out stays empty; one that is present but not an object
            // fails the load.
            ok = (user.isUndefined()
                  || (user.isObject() && keyFromJson(user.toObject(), tree.currentUser, 0)))
                && (machine.isUndefined()
                    || (machine.isObject()
                        && keyFromJson(machine.toObject(), tree.localMachine, 0)));
        }
        if (!ok) {
            qCWarning(lcPlatform, "%s is not a registry file; it is left as it is",
                      qPrintable(m_path));
            // Drops what was parsed before the error, so callers never see half a registry. The
            // false result also keeps modify() from saving over a file it could not understand.
            tree = Tree();
        }
        return ok;
    }

    // Needs the lock that modify() holds: it writes the whole tree, so anything another process
    // saved since load() would be lost.
    bool save(const Tree &tree) const
    {
        if (!QDir().mkpath(m_folder)) {
            qCWarning(lcPlatform, "cannot create %s", qPrintable(m_folder));
            return false;
        }
        QJsonObject object;
        object.insert(u"format", fileFormat);
        object.insert(u"HKEY_CURRENT_USER", keyToJson(tree.currentUser));
        object.insert(u"HKEY_LOCAL_MACHINE", keyToJson(tree.localMachine));
        // QSaveFile writes to a temporary file and puts it in place in commit(), so readers
        // without the lock find the old or the new contents, and a failed write leaves the old
        // file.
        QSaveFile file(m_path);
        if (!file.open(QIODevice::WriteOnly)
            || file.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) < 0
            || !file.commit()) {
            qCWarning(lcPlatform, "cannot write %s: %s", qPrintable(m_path),
                      qPrintable(file.errorString()));
            return false;
        }
        return true;
    }

    // Runs `change` on the current contents under the file's lock and saves when it changed
    // something; its result is the call's result unless the save fails.
    template<typename Change> bool modify(Change change)
    {
        // The folder must exist before locking, since the lock file is created in it.
        if (m_folder.isEmpty() || !QDir().mkpath(m_folder)) {
            qCWarning(lcPlatform, "cannot create %s", qPrintable(m_folder));
            return false;
        }
        // A file of its own is locked because commit() replaces registry.json. The lock is
        // released on return, after the save.
        QLockFile lock(m_path + QStringLiteral(".lock"));
        if (!lock.tryLock(lockTimeoutMs)) {
            qCWarning(lcPlatform, "cannot lock %s", qPrintable(m_path));
            return false;
        }
        // Loaded with the lock already held; contents read earlier could be stale, and saving them
        // would undo another writer's change.
        Tree tree;
        if (!load(tree))
            return false;
        bool changed = false;
        const bool result = change(tree, changed);
        if (changed && !save(tree))
            return false;
        return result;
    }

    // Returns a copy because the tree is local and pointers into it end with this call.
    std::optional<Value> find(RegistryRoot root, RegistryView view, const std::u16string &key,
                              const std::u16string &name) const
    {
        const std::optional<QStringList> parts = components(root, view, key);
        const std::optional<QString> valueText = valueName(name);
        Tree tree;
        if (!parts || !valueText || !load(tree))
            return std::nullopt;
        Key *found = resolve(tree.root(root), *parts);
        const Value *value = found ? findValue(*found, *valueText) : nullptr;
        return value ? std::optional<Value>(*value) : std::nullopt;
    }

    // The names of a key's subkeys or values (`items`), in the order Windows lists them; empty
    // when the path is malformed, the key is missing or the file cannot be read.
    template<typename Item>
    std::vector<std::u16string> names(RegistryRoot root, RegistryView view,
                                      const std::u16string &key,
                                      std::vector<Item> Key::*items) const
    {
        std::vector<std::u16string> result;
        const std::optional<QStringList> parts = components(root, view, key);
        Tree tree;
        if (!parts || !load(tree))
            return result;
        if (const Key *found = resolve(tree.root(root), *parts)) {
            for (const Item &item : found->*items)
                result.push_back(item.name.toStdU16String());
        }
        return result;
    }

    // Creates the missing keys and the value, then lets `assign` set type and data.
    template<typename Assign>
    bool writeValue(RegistryRoot root, RegistryView view, const std::u16string &key,
                    const std::u16string &name, Assign assign)
    {
        const std::optional<QStringList> parts = components(root, view, key);
        const std::optional<QString> valueText = valueName(name);
        // Values directly on the root are not written, as on Windows through our backend.
        if (!parts || parts->isEmpty() || !valueText)
            return false;
        return modify([&](Tree &tree, bool &changed) {
            Key &target = resolveOrCreate(tree.root(root), *parts, changed);
            Value *value = findValue(target, *valueText);
            if (!value) {
                // A new value goes to the end; an existing one keeps its place and the spelling of
                // its name. The pointer is taken after push_back, which may move the values.
                target.values.push_back(Value { *valueText, false, QString(), 0 });
                value = &target.values.back();
            }
            assign(*value);
            // Set even when the same data is written again, so the result tells whether the file
            // could be written.
            changed = true;
            return true;
        });
    }

    bool deleteKey(RegistryRoot root, RegistryView view, const std::u16string &key, bool onlyEmpty)
    {
        const std::optional<QStringList> parts = components(root, view, key);
        // An empty path would name the root itself.
        if (!parts || parts->isEmpty())
            return false;
        return modify([&](Tree &tree, bool &changed) {
            // Erasing needs the vector that holds the key, hence the parent. For "Software\Acme"
            // that is Software; for "Software" the list is empty and resolves to the root.
            Key *parent = resolve(tree.root(root), parts->mid(0, parts->size() - 1));
            if (!parent)
                return false;
            const auto it = std::lower_bound(parent->subkeys.begin(), parent->subkeys.end(),
                                             parts->back(), lessName);
            if (it == parent->subkeys.end() || !sameName(it->name, parts->back()))
                return false;
            // A key with values but no subkeys is not empty either.
            if (onlyEmpty && (!it->subkeys.empty() || !it->values.empty()))
                return false;
            parent->subkeys.erase(it);
            changed = true;
            return true;
        });
    }

    // Tested by load() and modify() before they use m_path, which is empty whenever this is.
    QString m_folder;
    QString m_path;
};

} // namespace

// The folder need not exist: the first change creates it, and until then reads find an empty
// registry.
std::unique_ptr<Registry> createRegistryAt(const std::string &folder)
{
    return std::make_unique<JsonRegistry>(QString::fromStdString(folder));
}

std::unique_ptr<Registry> createSystemRegistry()
{
    // The location depends on the organization and application names set in QCoreApplication, so
    // they must be set before this call; later changes do not move a registry already created.
    return createRegistryAt(
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString());
}

} // namespace ql::platform
