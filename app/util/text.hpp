#pragma once
// ASCII letter-case helpers for names the service compares or shows: file
// extensions, host names, JSON keys, system messages. No locale is involved.
#include <string>
#include <string_view>

namespace util {

std::string AsciiLower(std::string_view text);
// Equal when letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// The text with its first letter in lower case, as our messages read.
std::string LowerFirstLetter(std::string text);

}  // namespace util
