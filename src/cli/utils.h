#pragma once

#include "text/text.h"

#include <iosfwd>
#include <string>
#include <vector>

// True when both strings are equal after to_lower().
bool string_equal(std::string a, std::string b);

// Asks `question` until one of `answers` is typed (compared with
// string_equal) and returns the line exactly as typed. With no answers any
// non-empty line is taken. An empty line re-asks silently; a refused answer
// prints "Invalid answer !". Returns "" once the input cannot be read.
std::string prompt_for_parameter(std::string question, std::vector<std::string> answers);
std::string prompt_for_parameter(std::string question);

// The same on explicit streams; `out` is flushed before every read.
std::string prompt_for_parameter(std::istream& in, std::ostream& out, std::string question,
                                 std::vector<std::string> answers);
