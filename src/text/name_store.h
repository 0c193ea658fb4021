#pragma once

// Many names kept in one buffer each: a million names cost their bytes and
// a few more apiece, not a string and an allocation each.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Names as they are added, each behind its length; walked in that order.
class name_sequence {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;

        iterator() = default;
        iterator(const std::string* bytes, size_t at) : m_bytes(bytes), m_at(at) {}
        std::string_view operator*() const;
        iterator& operator++();
        const iterator operator++(int)
        {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return m_at == other.m_at; }
        bool operator!=(const iterator& other) const { return m_at != other.m_at; }

    private:
        const std::string* m_bytes = nullptr;
        size_t m_at = 0;
    };

    // Adds `name`; returns where it stands, for name_at.
    size_t push_back(std::string_view name);
    // Room for names of `bytes` bytes in all, so that adding them copies nothing.
    void reserve(size_t count, size_t bytes) { m_bytes.reserve(m_bytes.size() + bytes + 3 * count); }
    std::string_view name_at(size_t at) const;
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // What its names take, their lengths included.
    size_t bytes() const { return m_bytes.size(); }
    iterator begin() const { return {&m_bytes, 0}; }
    iterator end() const { return {&m_bytes, m_bytes.size()}; }

private:
    std::string m_bytes;
    size_t m_count = 0;
};

// Names each kept once, in the order first added.
class name_set {
public:
    name_set() = default;
    name_set(std::initializer_list<std::string_view> names);

    // False when it held `name` already.
    bool insert(std::string_view name);
    template <typename iterator_t>
    void insert(iterator_t first, iterator_t last)
    {
        for (; first != last; ++first)
            insert(std::string_view(*first));
    }
    size_t count(std::string_view name) const;
    // Room for `count` more names of `bytes` bytes in all: adding them copies nothing.
    void reserve(size_t count, size_t bytes);
    size_t size() const { return m_names.size(); }
    bool empty() const { return m_names.empty(); }
    name_sequence::iterator begin() const { return m_names.begin(); }
    name_sequence::iterator end() const { return m_names.end(); }

private:
    // The slot that holds `name`, or the empty one where it would go.
    size_t slot_of(std::string_view name) const;
    void grow();

    name_sequence m_names;
    // Where each name stands in m_names, plus 1; 0 for an empty slot. Four
    // bytes a slot: the names of one set stay below 4 GiB.
    std::vector<uint32_t> m_slots;
};

// For names kept elsewhere, each told by a number below 2^32 - 1: the
// number kept under each name, in slots of 4 bytes.
class name_index {
public:
    using name_fn = std::function<std::string_view(uint64_t number)>;
    explicit name_index(name_fn name_of) : m_name_of(std::move(name_of)) {}

    // The number kept under `name` (`number`, kept now, when there was
    // none), and whether there was none.
    std::pair<uint64_t, bool> emplace(std::string_view name, uint64_t number);
    // Keeps `number` under `name` instead of the one there.
    void replace(std::string_view name, uint64_t number);

private:
    size_t slot_of(std::string_view name) const;

    name_fn m_name_of;
    std::vector<uint32_t> m_slots;  // a number plus 1; 0 for an empty slot
    size_t m_count = 0;
};
