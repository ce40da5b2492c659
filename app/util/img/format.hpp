#pragma once
// Tells image formats apart by the first four bytes of a file, never by its
// name. Stateless; DetectFileFormat reads at most four bytes.
#include <cstdint>
#include <span>
#include <string>

namespace img {

// "png", "jpg", "gif", "bmp", or "" when the file cannot be opened or read,
// is shorter than four bytes, or has none of those signatures. An open
// failure is logged ("!!!DetectFormat %v").
std::string DetectFileFormat(const std::string& path);

// The same for a file already open: "" when it is not a regular file.
std::string DetectOpenFileFormat(int fd);
// The answer for a file that could not be opened: logs the open error as
// DetectFileFormat does and gives "".
std::string UnopenedFileFormat(const std::string& openError);

// The format the leading bytes announce; "" for fewer than four bytes.
std::string DetectBytesFormat(std::span<const std::uint8_t> head);

}  // namespace img
