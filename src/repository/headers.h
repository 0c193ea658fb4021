#pragma once

#include <map>
#include <string>

// An answer's header: names in lower case, the values of the last answer only.
using header_map = std::map<std::string, std::string>;

// Adds one header line ("Name: value\r\n") to `headers`, the value trimmed.
// Returns false for a line that is no "name: value".
bool add_header_line(const std::string& line, header_map& headers);

// The value of `name` (lower case), or "" when the answer has none.
std::string header_value(const header_map& headers, const std::string& name);
