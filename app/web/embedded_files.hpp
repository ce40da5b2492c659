#pragma once
// The files of the web page, built into the binary from the web folder (see
// embed_files.cmake): nothing to find on disk at run time. Read-only.
#include <span>
#include <string_view>

namespace web {

struct EmbeddedFile {
    std::string_view name;  // the file's name in the web folder, "index.html"
    std::span<const unsigned char> bytes;
    std::string_view sha256;  // of bytes, lower-case hex
};

// In ascending byte order of name.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace web
