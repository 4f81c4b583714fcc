/*
 * Wraps another file system and injects failures into replacements and answers into free space
 * queries. Each replacement is counted first, then either uses up a planned failure or goes to the
 * wrapped file system, and its source is recorded only on success. The mutex covers the tables and
 * settings but is released around the wrapped calls.
 */
#include "tests/support/faultyfilesystem.h"

#include "delivery/installfiles.h"

#include <QDir>

namespace ql::test {

// `inner` is borrowed, so it must outlive this object.
FaultyFileSystem::FaultyFileSystem(platform::FileSystem *inner)
    : m_inner(inner ? inner : &ql::systemFileSystem())
{
}

// Makes spellings of one path share an entry: "/a/./b//c" becomes "/a/b/c". Links are not
// resolved.
QString FaultyFileSystem::key(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

void FaultyFileSystem::failReplace(const QString &target, int times, const QString &errorText)
{
    std::lock_guard lock(m_mutex);
    // Replaces an earlier plan instead of adding to it: 3 and then 1 leaves one failure.
    m_failures.insert(key(target), Failure { times, errorText });
}

int FaultyFileSystem::replaceAttempts(const QString &target) const
{
    std::lock_guard lock(m_mutex);
    return m_attempts.value(key(target));
}

QString FaultyFileSystem::replacedFrom(const QString &target) const
{
    std::lock_guard lock(m_mutex);
    return m_sources.value(key(target));
}

void FaultyFileSystem::setFreeSpace(std::optional<qint64> bytes, bool unreadable)
{
    std::lock_guard lock(m_mutex);
    m_freeSpace = bytes;
    m_unreadable = unreadable;
}

bool FaultyFileSystem::replaceFile(const std::string &from, const std::string &to,
                                   std::string *error)
{
    {
        std::lock_guard lock(m_mutex);
        const QString target = key(QString::fromStdString(to));
        ++m_attempts[target];
        const auto failure = m_failures.find(target);
        // With `times` 2, the first two attempts fail and the third is passed on.
        if (failure != m_failures.end() && failure->remaining > 0) {
            --failure->remaining;
            if (error)
                *error = failure->text.toStdString();
            return false;
        }
    }
    if (!m_inner->replaceFile(from, to, error))
        return false;
    std::lock_guard lock(m_mutex);
    m_sources.insert(key(QString::fromStdString(to)), key(QString::fromStdString(from)));
    return true;
}

std::optional<std::uint64_t> FaultyFileSystem::freeSpace(const std::string &path)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_unreadable)
            return std::nullopt;
        // A negative setting reports 0; cast directly to unsigned, it would become a huge number.
        if (m_freeSpace)
            return std::uint64_t(std::max<qint64>(*m_freeSpace, 0));
    }
    return m_inner->freeSpace(path);
}

bool FaultyFileSystem::setExecuteBits(const std::string &path, unsigned bits, std::string *error)
{
    return m_inner->setExecuteBits(path, bits, error);
}

} // namespace ql::test
