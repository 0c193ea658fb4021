#include "repository/headers.h"

#include "text/text.h"

bool add_header_line(const std::string& line, header_map& headers)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    size_t begin = colon + 1;
    size_t end = line.size();
    while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
        ++begin;
    while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' '))
        --end;
    headers[to_lower(line.substr(0, colon))] = line.substr(begin, end - begin);
    return true;
}

std::string header_value(const header_map& headers, const std::string& name)
{
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}
