#include "text/name_store.h"

#include <functional>
#include <limits>
#include <stdexcept>

namespace {

// A name's length in front of it, seven bits a byte: one byte for any file name.
void put_length(std::string& bytes, size_t length)
{
    do {
        const auto low = static_cast<unsigned char>(length & 0x7F);
        length >>= 7;
        bytes.push_back(static_cast<char>(length != 0 ? (low | 0x80) : low));
    } while (length != 0);
}

// The name standing at `at`, and where the next one starts.
std::string_view read_name(const std::string& bytes, size_t at, size_t& next)
{
    size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        length |= size_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0)
            break;
    }
    next = at + length;
    return std::string_view(bytes).substr(at, length);
}

}  // namespace

std::string_view name_sequence::iterator::operator*() const
{
    size_t next = 0;
    return read_name(*m_bytes, m_at, next);
}

name_sequence::iterator& name_sequence::iterator::operator++()
{
    (void)read_name(*m_bytes, m_at, m_at);
    return *this;
}

size_t name_sequence::push_back(std::string_view name)
{
    const size_t at = m_bytes.size();
    put_length(m_bytes, name.size());
    m_bytes.append(name);
    ++m_count;
    return at;
}

std::string_view name_sequence::name_at(size_t at) const
{
    size_t next = 0;
    return read_name(m_bytes, at, next);
}

name_set::name_set(std::initializer_list<std::string_view> names)
{
    insert(names.begin(), names.end());
}

size_t name_set::slot_of(std::string_view name) const
{
    const size_t mask = m_slots.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(name) & mask;; slot = (slot + 1) & mask)
        if (m_slots[slot] == 0 || m_names.name_at(m_slots[slot] - 1) == name)
            return slot;
}

void name_set::grow()
{
    std::vector<uint32_t> old = std::move(m_slots);
    m_slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (const uint32_t at : old)
        if (at != 0)
            m_slots[slot_of(m_names.name_at(at - 1))] = at;
}

void name_set::reserve(size_t count, size_t bytes)
{
    m_names.reserve(count, bytes);
    while ((m_names.size() + count + 1) * 2 > m_slots.size())
        grow();
}

bool name_set::insert(std::string_view name)
{
    // At most half full, so that a look ends after a few slots.
    if ((m_names.size() + 1) * 2 > m_slots.size())
        grow();
    const size_t slot = slot_of(name);
    if (m_slots[slot] != 0)
        return false;
    const size_t at = m_names.push_back(name);
    if (at >= std::numeric_limits<uint32_t>::max())
        throw std::length_error("name_set: more than 4 GiB of names");
    m_slots[slot] = static_cast<uint32_t>(at + 1);
    return true;
}

size_t name_set::count(std::string_view name) const
{
    return !m_slots.empty() && m_slots[slot_of(name)] != 0 ? 1 : 0;
}

size_t name_index::slot_of(std::string_view name) const
{
    const size_t mask = m_slots.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(name) & mask;; slot = (slot + 1) & mask)
        if (m_slots[slot] == 0 || m_name_of(m_slots[slot] - 1) == name)
            return slot;
}

std::pair<uint64_t, bool> name_index::emplace(std::string_view name, uint64_t number)
{
    if ((m_count + 1) * 2 > m_slots.size()) {
        std::vector<uint32_t> old = std::move(m_slots);
        m_slots.assign(old.empty() ? 64 : old.size() * 2, 0);
        for (const uint32_t kept : old)
            if (kept != 0)
                m_slots[slot_of(m_name_of(kept - 1))] = kept;
    }
    uint32_t& slot = m_slots[slot_of(name)];
    if (slot != 0)
        return {slot - 1, false};
    slot = static_cast<uint32_t>(number + 1);
    ++m_count;
    return {number, true};
}

void name_index::replace(std::string_view name, uint64_t number)
{
    if (!m_slots.empty())
        m_slots[slot_of(name)] = static_cast<uint32_t>(number + 1);
}
