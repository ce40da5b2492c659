#pragma once
// Every limit the HTTP layer puts on outside input, in one place.
#include <cstddef>

namespace web::limits {

// Request line and headers together.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// A request body: a list of paths or identifiers.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

}  // namespace web::limits
