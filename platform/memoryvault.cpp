/*
 * Keeps credentials in an in-process map and counts calls to read, write and remove, including
 * those that fail. Failures can be switched on for reads or writes as a whole, or armed for one
 * future write. put(), targets() and contains() go straight to the map, past the counters and
 * switches.
 */
#include "platform/memoryvault.h"

namespace ql::platform {

std::optional<Credential> MemoryVault::read(const std::u16string &target)
{
    ++m_reads;
    if (m_failAllReads)
        return std::nullopt;
    const auto it = m_items.find(target);
    if (it == m_items.end())
        return std::nullopt;
    return it->second;
}

bool MemoryVault::write(const std::u16string &target, const Credential &credential)
{
    ++m_writes;
    // An armed failure fires once and disarms itself, before the target and the blob size are
    // looked at.
    if (m_failAt != 0 && m_writes == m_failAt) {
        m_failAt = 0;
        return false;
    }
    if (m_failAllWrites || target.empty() || credential.blob.size() > maxBlobSize)
        return false;
    m_items[target] = credential;
    return true;
}

bool MemoryVault::remove(const std::u16string &target)
{
    ++m_removes;
    return m_items.erase(target) > 0;
}

void MemoryVault::failWrite(int k)
{
    // Kept as an absolute write number: after 3 writes, failWrite(2) stores 5, so the second write
    // from now fails. Zero or less disarms.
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
    m_reads = m_writes = m_removes = 0;
}

std::vector<std::u16string> MemoryVault::targets() const
{
    std::vector<std::u16string> result;
    result.reserve(m_items.size());
    for (const auto &item : m_items)
        result.push_back(item.first);
    return result;
}

bool MemoryVault::contains(const std::u16string &target) const
{
    return m_items.count(target) > 0;
}

void MemoryVault::put(const std::u16string &target, const Credential &credential)
{
    m_items[target] = credential;
}

} // namespace ql::platform
