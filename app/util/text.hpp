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

// The text safe to write to a terminal on one line: control characters
// (C0, DEL and C1) become escapes such as \n, \t or \x1b, and bytes that are
// not UTF-8 become \xNN. A file name can hold any of them, and a terminal
// obeys what it is sent.
std::string EscapeControls(std::string_view text);

}  // namespace util
