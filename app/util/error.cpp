#include "app/util/error.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/util/text.hpp"

namespace util {

std::string SystemMessage(int errnum) {
    // std::strerror may share one buffer between threads; the category's
    // message is the same text in a string of its own.
    return LowerFirstLetter(std::generic_category().message(errnum));
}

Error Error::FromErrno(std::string_view operation, std::string_view path, int errnum) {
    return Error(fmt::format("{} {}: {}", operation, path, SystemMessage(errnum)),
                 std::error_code(errnum, std::generic_category()));
}

}  // namespace util
