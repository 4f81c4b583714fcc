#pragma once

#include <QHashFunctions>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace ql {

// A hash table of string keys for the planner's large tables (a million chunk hashes and more).
// The entries sit in one array in the order they came in; the index is an open-addressed array
// of 8-byte slots, each holding part of its key's hash beside the entry's place, so a probe reads
// no key but the one it matches. QHash compares the whole key of every entry on a probe's way and
// grows its storage span by span; at that size both cost more than the work itself.
//
// Offers the part of QHash's interface the install code uses, with the same meaning; removing an
// entry moves the last one into its place, and any change may move entries.
template<typename T> class FlatStringHash
{
public:
    struct Entry
    {
        QString key;
        T value;
    };

    class const_iterator
    {
    public:
        const_iterator() = default;
        const QString &key() const { return m_entry->key; }
        const T &value() const { return m_entry->value; }
        const T &operator*() const { return m_entry->value; }
        const T *operator->() const { return &m_entry->value; }
        const_iterator &operator++()
        {
            ++m_entry;
            return *this;
        }
        bool operator==(const const_iterator &other) const { return m_entry == other.m_entry; }
        bool operator!=(const const_iterator &other) const { return m_entry != other.m_entry; }

    private:
        friend class FlatStringHash;
        explicit const_iterator(const Entry *entry)
            : m_entry(entry)
        {
        }
        const Entry *m_entry = nullptr;
    };

    qsizetype size() const { return qsizetype(m_entries.size()); }
    bool isEmpty() const { return m_entries.empty(); }

    // Room for count entries without another growth of the index.
    void reserve(qsizetype count)
    {
        m_entries.reserve(std::size_t(std::max<qsizetype>(count, 0)));
        growIndex(std::size_t(std::max<qsizetype>(count, 0)));
    }

    const_iterator cbegin() const { return const_iterator(m_entries.data()); }
    const_iterator cend() const { return const_iterator(m_entries.data() + m_entries.size()); }
    const_iterator begin() const { return cbegin(); }
    const_iterator end() const { return cend(); }

    const_iterator constFind(const QString &key) const { return constFind(key, hashOf(key)); }
    const_iterator constFind(const QString &key, std::size_t hash) const
    {
        const std::size_t slot = findSlot(key, hash);
        return slot == NoSlot ? cend() : const_iterator(&m_entries[entryAt(slot)]);
    }
    bool contains(const QString &key) const { return findSlot(key, hashOf(key)) != NoSlot; }
    T value(const QString &key, const T &fallback = T()) const
    {
        const std::size_t slot = findSlot(key, hashOf(key));
        return slot == NoSlot ? fallback : m_entries[entryAt(slot)].value;
    }

    // The value under key and whether it was added just now (default-constructed) rather than
    // found.
    std::pair<T *, bool> tryInsert(const QString &key) { return tryInsert(key, hashOf(key)); }
    // The same with the key's hash (hashOf) known.
    std::pair<T *, bool> tryInsert(const QString &key, std::size_t hash)
    {
        if (const std::size_t slot = findSlot(key, hash); slot != NoSlot)
            return { &m_entries[entryAt(slot)].value, false };
        if ((m_entries.size() + 1) * 2 > m_index.size())
            growIndex(std::max<std::size_t>(m_entries.size() + 1, m_entries.size() * 2));
        m_entries.push_back(Entry { key, T() });
        m_index[freeSlot(hash)] = slotValue(hash, m_entries.size() - 1);
        return { &m_entries.back().value, true };
    }
    T &operator[](const QString &key) { return *tryInsert(key).first; }
    // Adds the entry, or replaces the value of the one under key.
    void insert(const QString &key, const T &value) { *tryInsert(key).first = value; }
    void emplace(const QString &key, const T &value) { insert(key, value); }

    bool remove(const QString &key)
    {
        std::size_t hole = findSlot(key, hashOf(key));
        if (hole == NoSlot)
            return false;
        const std::size_t removed = entryAt(hole);
        // Backward-shift deletion: each later slot of the run moves into the hole when its home
        // is not between the hole and itself, so that every probe still reaches it.
        for (std::size_t next = (hole + 1) & m_mask; m_index[next] != 0;
             next = (next + 1) & m_mask) {
            const std::size_t home = hashOf(m_entries[entryAt(next)].key) & m_mask;
            const bool stays
                = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (!stays) {
                m_index[hole] = m_index[next];
                hole = next;
            }
        }
        m_index[hole] = 0;
        // The last entry moves into the removed one's place, and its slot follows.
        const std::size_t last = m_entries.size() - 1;
        if (removed != last) {
            const std::size_t hash = hashOf(m_entries[last].key);
            std::size_t slot = hash & m_mask;
            while (entryAt(slot) != last)
                slot = (slot + 1) & m_mask;
            m_entries[removed] = std::move(m_entries[last]);
            m_index[slot] = slotValue(hash, removed);
        }
        m_entries.pop_back();
        return true;
    }

    FlatStringHash() = default;
    // A table whose hashes are those of another (see seed()), so that one computed hash serves
    // both.
    explicit FlatStringHash(std::size_t seed)
        : m_seed(seed)
    {
    }
    std::size_t seed() const { return m_seed; }
    // The hash the table files key under; safe to call from any thread.
    std::size_t hashOf(const QString &key) const { return qHash(key, m_seed); }

    // Takes over entries as the whole table, in their order, hashes[i] being
    // hashOf(entries[i].key): entries with a null key are left out, and so is every entry after
    // the first of its key. Builds the index in one pass that takes no atomic operation, so that
    // the entries can be made elsewhere, for instance on several threads.
    void assign(std::vector<Entry> &&entries, const std::vector<std::size_t> &hashes)
    {
        Q_ASSERT(entries.size() == hashes.size());
        const std::size_t count = entries.size();
        emptyIndex(count);
        m_entries = std::move(entries);
        std::vector<char> dropped;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + PrefetchAhead < count)
                prefetch(hashes[i + PrefetchAhead]);
            const QString &key = m_entries[i].key;
            const std::size_t slot = key.isNull() ? NoSlot : findSlot(key, hashes[i]);
            if (slot == NoSlot && !key.isNull()) {
                m_index[freeSlot(hashes[i])] = slotValue(hashes[i], i);
                continue;
            }
            if (dropped.empty())
                dropped.assign(count, 0);
            dropped[i] = 1;
        }
        if (dropped.empty())
            return;
        // The entries kept close up in order, and each slot follows its entry.
        std::vector<std::uint32_t> place(count, 0);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (dropped[i])
                continue;
            place[i] = std::uint32_t(kept);
            if (kept != i)
                m_entries[kept] = std::move(m_entries[i]);
            ++kept;
        }
        m_entries.erase(m_entries.begin() + std::ptrdiff_t(kept), m_entries.end());
        for (std::uint64_t &held : m_index) {
            if (held != 0)
                held = (held & ~PlaceBits)
                    | std::uint64_t(place[std::size_t(held & PlaceBits) - 1] + 1);
        }
    }

    // Asks the memory for the slot where a key of this hash is looked for. A loop over many
    // keys of a large table that prefetches a few keys ahead lets the waits for the index
    // overlap instead of coming one after the other (copying a key into the table is an atomic
    // operation, which no other read of memory passes).
    void prefetch(std::size_t hash) const
    {
        if (!m_index.empty())
            __builtin_prefetch(&m_index[hash & m_mask]);
    }

    // How many keys ahead a loop over a large table best prefetches.
    static constexpr std::size_t PrefetchAhead = 16;

private:
    static constexpr std::size_t NoSlot = std::size_t(-1);
    static constexpr std::uint64_t PlaceBits = 0xffffffffu;

    static std::uint64_t tagOf(std::size_t hash) { return std::uint64_t(hash >> 32) << 32; }
    // A slot holds the hash's upper half and the entry's place plus one; 0 is a free slot.
    static std::uint64_t slotValue(std::size_t hash, std::size_t entry)
    {
        return tagOf(hash) | std::uint64_t(entry + 1);
    }
    std::size_t entryAt(std::size_t slot) const
    {
        return std::size_t(m_index[slot] & PlaceBits) - 1;
    }

    std::size_t findSlot(const QString &key, std::size_t hash) const
    {
        if (m_index.empty())
            return NoSlot;
        const std::uint64_t tag = tagOf(hash);
        for (std::size_t slot = hash & m_mask;; slot = (slot + 1) & m_mask) {
            const std::uint64_t held = m_index[slot];
            if (held == 0)
                return NoSlot;
            if ((held & ~PlaceBits) == tag) {
                const Entry &entry = m_entries[std::size_t(held & PlaceBits) - 1];
                if (entry.key == key)
                    return slot;
            }
        }
    }
    std::size_t freeSlot(std::size_t hash) const
    {
        std::size_t slot = hash & m_mask;
        while (m_index[slot] != 0)
            slot = (slot + 1) & m_mask;
        return slot;
    }
    // An empty index of at least twice count slots (never more than half full).
    void emptyIndex(std::size_t count)
    {
        std::size_t wanted = 16;
        while (wanted < count * 2)
            wanted *= 2;
        m_index.assign(wanted, 0);
        m_mask = wanted - 1;
    }
    // Room for count entries: the index grows when it must and is rebuilt from the entries.
    void growIndex(std::size_t count)
    {
        if (count * 2 <= m_index.size())
            return;
        emptyIndex(count);
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const std::size_t hash = hashOf(m_entries[i].key);
            m_index[freeSlot(hash)] = slotValue(hash, i);
        }
    }

    std::vector<Entry> m_entries;
    std::vector<std::uint64_t> m_index;
    std::size_t m_mask = 0;
    std::size_t m_seed = QHashSeed::globalSeed();
};

} // namespace ql
