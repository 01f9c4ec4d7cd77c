#pragma once
// A lookup table from texts to values, built for many inserts after memory
// has gone cold. A node-based hash table reads one scattered node per probe
// and walks every node when it grows; here probing reads only a compact slot
// array (a fragment of each key's hash and its entry's number), the entries
// are appended one after another, and growing re-reads them in that order.
// The table views its keys; their owner keeps them alive.
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

template <class Value, class Hash = std::hash<std::string_view>>
class TextTable {
public:
    size_t size() const { return m_entries.size(); }

    // The key's value, or null.
    Value* find(std::string_view key)
    {
        if (m_slots.empty())
            return nullptr;
        const uint32_t entry = m_slots[slotOf(Hash{}(key), key)].entry;
        return entry != 0 ? &m_entries[entry - 1].value : nullptr;
    }
    const Value* find(std::string_view key) const { return const_cast<TextTable*>(this)->find(key); }

    // The key's value, default-made if the key is new, and whether it is new.
    std::pair<Value*, bool> tryEmplace(std::string_view key)
    {
        reserve(size() + 1);
        const uint64_t hash = Hash{}(key);
        Slot& slot = m_slots[slotOf(hash, key)];
        if (slot.entry != 0)
            return {&m_entries[slot.entry - 1].value, false};
        Entry& added = m_entries.emplace_back();
        added.key = key;
        added.hash = hash;
        slot = Slot{Fragment(hash), static_cast<uint32_t>(m_entries.size())};
        return {&added.value, true};
    }

    // Room for count keys without growing.
    void reserve(size_t count)
    {
        if (count * 4 <= m_slots.size() * 3)
            return;
        size_t slots = 16;
        while (slots * 3 < count * 4)
            slots *= 2;
        m_slots.assign(slots, Slot{});
        uint32_t number = 0;
        for (const Entry& entry : m_entries)
            m_slots[freeSlotOf(entry.hash)] = Slot{Fragment(entry.hash), ++number};
    }

private:
    // entry is the entry's position plus one; 0 marks a free slot.
    struct Slot {
        uint32_t fragment = 0;
        uint32_t entry = 0;
    };
    struct Entry {
        std::string_view key;
        uint64_t hash = 0;
        Value value{};
    };

    // The slot index takes the hash's low bits, the fragment its high ones.
    static uint32_t Fragment(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

    // The slot holding key, or the free slot where it would go. At most three
    // quarters of the slots are taken, so the run of taken slots before a free
    // one is short: a cache line or two of slots.
    size_t slotOf(uint64_t hash, std::string_view key) const
    {
        const size_t mask = m_slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (slot.entry == 0)
                return i;
            if (slot.fragment == Fragment(hash)) {
                const Entry& entry = m_entries[slot.entry - 1];
                if (entry.hash == hash && entry.key == key)
                    return i;
            }
        }
    }

    size_t freeSlotOf(uint64_t hash) const
    {
        const size_t mask = m_slots.size() - 1;
        size_t i = hash & mask;
        while (m_slots[i].entry != 0)
            i = (i + 1) & mask;
        return i;
    }

    std::vector<Slot> m_slots;
    std::deque<Entry> m_entries;
};
