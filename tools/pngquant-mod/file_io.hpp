#pragma once
// Reading the input whole and replacing the output so that it is either the
// old file or the complete new one, never a part of it. Blocks on the file system.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/pngquant-mod/failure.hpp"

namespace pngquant_mod {

// Any directory entry, also a dangling link.
bool PathExists(const std::string& path);

// At most kMaxInputBytes; kReadError otherwise or when it cannot be read.
Result<std::vector<std::uint8_t>> ReadInput(const std::string& path);

// Writes a temporary file beside path and renames it over path. An existing
// file's permission bits are kept; a new file gets 0666 less the umask.
[[nodiscard]] Failure ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace pngquant_mod
