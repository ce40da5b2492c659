#pragma once
// Reads the input file whole, refusing files beyond kMaxInputBytes.
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace cjpeg {

struct InputFile {
    std::vector<unsigned char> bytes;
    util::Error error;
};

InputFile ReadInputFile(const std::string& path);

}  // namespace cjpeg
