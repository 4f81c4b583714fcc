#pragma once

#include "platform/filesystem.h"

#include <QHash>
#include <QString>
#include <mutex>
#include <optional>

namespace ql::test {

// A file system that passes every call to another one, except that the next replacements of a
// chosen target can be made to fail as a file in use does, and the free space can be set. Linux
// lets open files be replaced, so this is how the retry of a locked file is exercised.
// Thread-safe.
class FaultyFileSystem final : public platform::FileSystem
{
public:
    // inner null: the system's file system.
    explicit FaultyFileSystem(platform::FileSystem *inner = nullptr);

    // The next `times` replacements onto target fail with errorText.
    void failReplace(const QString &target, int times,
                     const QString &errorText
                     = QStringLiteral("the file is in use by another process"));
    // Replacements tried onto target so far, failed or not.
    int replaceAttempts(const QString &target) const;
    // The source of the last replacement onto target that went through.
    QString replacedFrom(const QString &target) const;
    // What freeSpace reports from now on; none passes the query on.
    void setFreeSpace(std::optional<qint64> bytes, bool unreadable = false);

    bool replaceFile(const std::string &from, const std::string &to, std::string *error) override;
    std::optional<std::uint64_t> freeSpace(const std::string &path) override;
    bool setExecuteBits(const std::string &path, unsigned bits, std::string *error) override;

private:
    struct Failure
    {
        int remaining = 0;
        QString text;
    };
    static QString key(const QString &path);

    platform::FileSystem *m_inner;
    mutable std::mutex m_mutex;
    QHash<QString, Failure> m_failures;
    QHash<QString, int> m_attempts;
    QHash<QString, QString> m_sources;
    std::optional<qint64> m_freeSpace;
    bool m_unreadable = false;
};

} // namespace ql::test
