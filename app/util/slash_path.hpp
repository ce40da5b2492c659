#pragma once
// Lexical rules for slash-separated paths, shared by the configuration defaults,
// the folder search and the cache layout. Pure functions: no file system access,
// and a backslash is an ordinary character.
#include <string>
#include <string_view>

namespace util {

// Runs of "/" become one, "." elements go, ".." removes the element before it,
// a trailing "/" goes; the empty path becomes ".".
std::string CleanSlashPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; all parts empty
// gives the empty string.
std::string JoinSlashPath(std::string_view first, std::string_view second);

}  // namespace util
