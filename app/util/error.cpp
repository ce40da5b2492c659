#include "app/util/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "app/util/text.hpp"

namespace util {

std::string SystemMessage(int errnum) {
    return LowerFirstLetter(std::strerror(errnum));
}

Error Error::FromErrno(std::string_view operation, std::string_view path, int errnum) {
    return Error(fmt::format("{} {}: {}", operation, path, SystemMessage(errnum)),
                 std::error_code(errnum, std::generic_category()));
}

}  // namespace util
