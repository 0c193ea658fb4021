#pragma once

#include "repository/name_lookup.h"

#include <map>
#include <string>

// A resolver whose answers a test sets (a name it does not list does not
// resolve); it counts the lookups. The test keeps the answers and the
// count, and may change them between lookups.
class scripted_resolver final : public name_resolver {
public:
    scripted_resolver(std::map<std::string, lookup_result>& answers, int& lookups)
        : m_answers(answers), m_lookups(lookups)
    {
    }
    lookup_result look_up(const std::string& host, const std::function<bool()>&) override
    {
        ++m_lookups;
        const auto found = m_answers.find(host);
        return found == m_answers.end() ? lookup_result{} : found->second;
    }

private:
    std::map<std::string, lookup_result>& m_answers;
    int& m_lookups;
};

// What a resolver gives for a name that resolves.
inline lookup_result resolved(std::vector<std::string> addresses, std::string as = "")
{
    return {lookup_result::status_t::found, std::move(addresses), std::move(as)};
}
