#include "platform/posix/posixcredentialvault.h"

#include "platform/posix/posixlogging.h"

#include <QByteArray>
#include <QString>

// libsecret's headers use "signals" as a field name, which Qt's keywords would replace.
#undef signals
#include <condition_variable>
#include <cstring>
#include <libsecret/secret.h>
#include <mutex>
#include <thread>

namespace ql::platform {

namespace {

constexpr char targetAttribute[] = "target";
constexpr char userAttribute[] = "user";
constexpr char contentType[] = "application/octet-stream";

// Items of our own schema: one per target name (kept case-folded), the blob as the secret, the
// user name beside it.
const SecretSchema *schema()
{
    static const SecretSchema value = [] {
        SecretSchema s = {};
        s.name = "org.quorware.QuorLaunch.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = { targetAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[1] = { userAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING };
        return s;
    }();
    return &value;
}

// Cancels the calls of one operation when they take longer than the timeout, so that a
// Secret Service that does not answer cannot block the caller forever.
class Deadline
{
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : m_cancellable(g_cancellable_new())
    {
        m_watch = std::thread([this, timeout] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_done.wait_for(lock, timeout, [this] { return m_finished; }))
                g_cancellable_cancel(m_cancellable);
        });
    }
    ~Deadline()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_watch.join();
        g_object_unref(m_cancellable);
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    GCancellable *cancellable() const { return m_cancellable; }

private:
    GCancellable *m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_watch;
};

// Owns a GError and logs it once; the message names no secret, only what the service said.
class Error
{
public:
    ~Error()
    {
        if (m_error)
            g_error_free(m_error);
    }
    GError **out() { return &m_error; }
    bool isSet() const { return m_error != nullptr; }
    void log(const char *what) const
    {
        if (m_error)
            qCWarning(lcPlatform, "Secret Service: cannot %s: %s", what, m_error->message);
    }

private:
    GError *m_error = nullptr;
};

// A string-to-string attribute table, as libsecret's "v" functions take it.
class Attributes
{
public:
    Attributes()
        : m_table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free))
    {
    }
    ~Attributes() { g_hash_table_unref(m_table); }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;

    void insert(const char *name, const QByteArray &value)
    {
        g_hash_table_insert(m_table, g_strdup(name),
                            g_strndup(value.constData(), gsize(value.size())));
    }
    GHashTable *get() const { return m_table; }

private:
    GHashTable *m_table;
};

QByteArray utf8(const std::u16string &text)
{
    return QString::fromStdU16String(text).toUtf8();
}

// The attribute that finds a target: its case-folded form, since target names ignore case.
QByteArray targetKey(const std::u16string &target)
{
    return QString::fromStdU16String(target).toCaseFolded().toUtf8();
}

bool hasNull(const std::u16string &text)
{
    return text.find(u'\0') != std::u16string::npos;
}

// Text the service's UTF-8 cannot carry unchanged (a lone surrogate) is refused, so that two
// names never meet in one item.
bool validText(const std::u16string &text)
{
    return !hasNull(text) && QStringView(text).isValidUtf16();
}

bool validTarget(const std::u16string &target)
{
    return !target.empty() && target.size() <= CredentialVault::maxTargetLength
        && validText(target);
}

class SecretServiceVault final : public CredentialVault
{
public:
    explicit SecretServiceVault(std::chrono::milliseconds timeout)
        : m_timeout(timeout)
    {
    }

    std::optional<Credential> read(const std::u16string &target) override
    {
        if (!validTarget(target))
            return std::nullopt;
        Attributes query;
        query.insert(targetAttribute, targetKey(target));
        Deadline deadline(m_timeout);
        Error error;
        GList *items = secret_password_searchv_sync(
            schema(), query.get(),
            SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            deadline.cancellable(), error.out());
        if (!items) {
            error.log("search");
            return std::nullopt;
        }
        std::optional<Credential> result;
        auto *item = static_cast<SecretRetrievable *>(items->data);
        Error retrieveError;
        SecretValue *value = secret_retrievable_retrieve_secret_sync(item, deadline.cancellable(),
                                                                     retrieveError.out());
        if (value) {
            gsize length = 0;
            const gchar *data = secret_value_get(value, &length);
            Credential credential;
            credential.blob.resize(length);
            if (length > 0)
                std::memcpy(credential.blob.data(), data, length);
            GHashTable *attributes = secret_retrievable_get_attributes(item);
            if (attributes) {
                const auto *user
                    = static_cast<const char *>(g_hash_table_lookup(attributes, userAttribute));
                if (user)
                    credential.userName = QString::fromUtf8(user).toStdU16String();
                g_hash_table_unref(attributes);
            }
            secret_value_unref(value);
            result = std::move(credential);
        } else {
            retrieveError.log("read a secret");
        }
        g_list_free_full(items, g_object_unref);
        return result;
    }

    bool write(const std::u16string &target, const Credential &credential) override
    {
        if (!validTarget(target) || credential.blob.size() > maxBlobSize
            || credential.userName.size() > maxUserNameLength || !validText(credential.userName))
            return false;
        const QByteArray targetText = targetKey(target);
        const QByteArray userText = utf8(credential.userName);
        Attributes attributes;
        attributes.insert(targetAttribute, targetText);
        attributes.insert(userAttribute, userText);
        static const char empty = 0;
        SecretValue *value = secret_value_new(
            credential.blob.empty() ? &empty
                                    : reinterpret_cast<const gchar *>(credential.blob.data()),
            gssize(credential.blob.size()), contentType);
        const QByteArray label = QByteArrayLiteral("QuorLaunch: ") + utf8(target);
        Deadline deadline(m_timeout);
        Error error;
        const bool stored = secret_password_storev_binary_sync(
            schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.constData(), value,
            deadline.cancellable(), error.out());
        secret_value_unref(value);
        if (!stored) {
            error.log("store a secret");
            return false;
        }
        // The service replaces an item only when all attributes match: drop the item of the same
        // target stored under another user name, so that one target keeps one credential.
        removeOthers(targetText, userText, deadline);
        return true;
    }

    bool remove(const std::u16string &target) override
    {
        if (!validTarget(target))
            return false;
        Attributes query;
        query.insert(targetAttribute, targetKey(target));
        Deadline deadline(m_timeout);
        Error error;
        const bool removed = secret_password_clearv_sync(schema(), query.get(),
                                                         deadline.cancellable(), error.out());
        error.log("delete a secret");
        return removed && !error.isSet();
    }

private:
    void removeOthers(const QByteArray &target, const QByteArray &user, const Deadline &deadline)
    {
        Attributes query;
        query.insert(targetAttribute, target);
        Error error;
        GList *items = secret_password_searchv_sync(schema(), query.get(), SECRET_SEARCH_ALL,
                                                    deadline.cancellable(), error.out());
        for (GList *it = items; it; it = it->next) {
            auto *item = static_cast<SecretRetrievable *>(it->data);
            GHashTable *attributes = secret_retrievable_get_attributes(item);
            if (!attributes)
                continue;
            const auto *other
                = static_cast<const char *>(g_hash_table_lookup(attributes, userAttribute));
            // An item of our schema without a user name is not ours to judge; clearing it by the
            // target alone would take the new item with it.
            if (other && user != other) {
                Attributes exact;
                exact.insert(targetAttribute, target);
                exact.insert(userAttribute, QByteArray(other));
                Error clearError;
                secret_password_clearv_sync(schema(), exact.get(), deadline.cancellable(),
                                            clearError.out());
                clearError.log("delete a replaced secret");
            }
            g_hash_table_unref(attributes);
        }
        g_list_free_full(items, g_object_unref);
    }

    std::chrono::milliseconds m_timeout;
};

} // namespace

std::unique_ptr<CredentialVault> createSecretServiceVault(std::chrono::milliseconds timeout)
{
    return std::make_unique<SecretServiceVault>(timeout);
}

std::unique_ptr<CredentialVault> createSystemCredentialVault()
{
    return createSecretServiceVault(std::chrono::seconds(30));
}

} // namespace ql::platform
