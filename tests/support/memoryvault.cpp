/*
 * Keeps credentials in a map for tests and lets them provoke failures. Lookups and changes go
 * through key(), so two spellings that differ only in ASCII case share one entry, while the
 * spelling last written is kept beside the credential. read, write and remove count the call
 * before checking anything. The write count also times the one-shot failure, so failWrite and
 * resetCounts must work on the same numbering.
 */
#include "tests/support/memoryvault.h"

namespace ql::test {

using platform::Credential;
using platform::CredentialVault;

namespace {

bool hasNull(const std::u16string &text)
{
    return text.find(u'\0') != std::u16string::npos;
}

bool validTarget(const std::u16string &target)
{
    return !target.empty() && target.size() <= CredentialVault::maxTargetLength && !hasNull(target);
}

} // namespace

std::u16string MemoryVault::key(const std::u16string &target)
{
    // Only A to Z are folded: "QL/Tok" and "ql/tok" meet, while letters outside ASCII keep their
    // case and stay distinct.
    std::u16string folded = target;
    for (char16_t &c : folded) {
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    }
    return folded;
}

std::optional<Credential> MemoryVault::read(const std::u16string &target)
{
    ++m_reads;
    if (m_failAllReads || !validTarget(target))
        return std::nullopt;
    const auto it = m_items.find(key(target));
    if (it == m_items.end())
        return std::nullopt;
    return it->second.credential;
}

bool MemoryVault::write(const std::u16string &target, const Credential &credential)
{
    ++m_writes;
    if (m_failAt != 0 && m_writes == m_failAt) {
        m_failAt = 0;
        return false;
    }
    if (m_failAllWrites || !validTarget(target) || credential.blob.size() > maxBlobSize
        || credential.userName.size() > maxUserNameLength || hasNull(credential.userName))
        return false;
    m_items[key(target)] = Item { target, credential };
    return true;
}

bool MemoryVault::remove(const std::u16string &target)
{
    ++m_removes;
    // The check runs before the erase, so an entry that put() stored under an invalid target
    // stays.
    return validTarget(target) && m_items.erase(key(target)) > 0;
}

void MemoryVault::failWrite(int k)
{
    // After 3 writes, failWrite(2) stores 5: the next write is number 4 and passes, the one after
    // it fails.
    m_failAt = k > 0 ? m_writes + k : 0;
}

void MemoryVault::failAllWrites(bool fail)
{
    m_failAllWrites = fail;
}

void MemoryVault::failAllReads(bool fail)
{
    m_failAllReads = fail;
}

void MemoryVault::resetCounts()
{
    // Keep a pending failure pointing at the same future write.
    if (m_failAt != 0)
        m_failAt -= m_writes;
    // A failure due at write 5 after 3 writes has become 2 by now, so clearing the count keeps it
    // two writes away.
    m_reads = m_writes = m_removes = 0;
}

std::vector<std::u16string> MemoryVault::targets() const
{
    std::vector<std::u16string> result;
    result.reserve(m_items.size());
    for (const auto &item : m_items)
        result.push_back(item.second.target);
    return result;
}

bool MemoryVault::contains(const std::u16string &target) const
{
    return m_items.count(key(target)) > 0;
}

void MemoryVault::put(const std::u16string &target, const Credential &credential)
{
    m_items[key(target)] = Item { target, credential };
}

} // namespace ql::test
