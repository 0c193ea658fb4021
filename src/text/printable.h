#pragma once

#include <string>

// `name` safe to show on a terminal: control bytes (below 0x20, and 0x7f)
// become "\n", "\r", "\t" or "\xHH" (lower-case hex), so do bytes that are
// not well-formed UTF-8; the C1 controls and the bidirectional formatting
// marks become "\uXXXX". Everything else, a backslash and UTF-8 included,
// stays as it is: the result is for reading, not for parsing back.
std::string printable_name(const std::string& name);
