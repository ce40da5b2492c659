#pragma once
// Reading a file whole, and replacing it so that it is either the old file or
// the complete new one: a temporary file in the same folder, flushed to disk
// and renamed over it. Blocks on the file system; one file at a time.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/result.hpp"

namespace png_deflate {

// The whole regular file, at most kMaxFileBytes.
util::Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path);

// Writes bytes to ".NAME.XXXXXX" beside path with path's permission bits (and
// owner, where we may set it), flushes it and renames it over path. The
// temporary file is removed on any failure, and also when SIGINT, SIGTERM or
// SIGHUP ends the program meanwhile (once InstallCleanupOnSignals has run).
[[nodiscard]] util::Error ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Makes those signals remove a temporary file that ReplaceFile has not yet
// renamed, before the program ends as the signal would end it.
void InstallCleanupOnSignals();

}  // namespace png_deflate
