#pragma once

#include "platform/credentialvault.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ql::test {

// A credential vault held in memory, for tests. It keeps the system vault's rules (a blob above
// maxBlobSize, an empty or overlong target, an overlong user name and names with nulls are
// refused; targets ignore the case of ASCII letters) and can be told to refuse one particular
// write, so that callers' error paths can be driven. Not thread-safe, like the system vault.
class MemoryVault final : public platform::CredentialVault
{
public:
    std::optional<platform::Credential> read(const std::u16string &target) override;
    // Refuses blobs above maxBlobSize and the write chosen by failWrite(); a refused write changes
    // nothing. Every call counts, refused or not.
    bool write(const std::u16string &target, const platform::Credential &credential) override;
    bool remove(const std::u16string &target) override;

    // Makes the k-th write from now (1 = the next one) fail; 0 turns this off. One-shot: the
    // writes after it succeed again.
    void failWrite(int k);
    // Makes every write fail (true) or work again (false), e.g. a locked vault.
    void failAllWrites(bool fail);
    // Makes every read report nothing, as an unreadable vault does.
    void failAllReads(bool fail);

    // Calls made so far (refused ones included).
    int readCount() const { return m_reads; }
    int writeCount() const { return m_writes; }
    int removeCount() const { return m_removes; }
    void resetCounts();

    // What is stored now, in target order (of the case-folded names), each as last written.
    std::vector<std::u16string> targets() const;
    bool contains(const std::u16string &target) const;
    std::size_t size() const { return m_items.size(); }
    // Stores a credential as-is, bypassing limits, counts and failures (to prepare broken states).
    void put(const std::u16string &target, const platform::Credential &credential);
    void clear() { m_items.clear(); }

private:
    struct Item
    {
        std::u16string target; // as last written
        platform::Credential credential;
    };
    static std::u16string key(const std::u16string &target);

    std::map<std::u16string, Item> m_items; // by the target with ASCII letters folded
    int m_reads = 0;
    int m_writes = 0;
    int m_removes = 0;
    int m_failAt = 0; // the write number (of m_writes) that fails, 0 for none
    bool m_failAllWrites = false;
    bool m_failAllReads = false;
};

} // namespace ql::test
