#include "app/util/error.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace util {

std::string SystemMessage(int errnum) {
    std::string message = std::strerror(errnum);
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return message;
}

Error Error::FromErrno(std::string_view operation, std::string_view path, int errnum) {
    return Error(fmt::format("{} {}: {}", operation, path, SystemMessage(errnum)),
                 std::error_code(errnum, std::generic_category()));
}

}  // namespace util
