#pragma once

#include <string>

// The target questions; each returns the answer as typed, or "" when the
// input has ended.
std::string get_ostype();
std::string get_arch();
