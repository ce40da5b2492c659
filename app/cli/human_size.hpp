#pragma once
// Byte counts as a person reads them. Pure: no state, no locale.
#include <cstdint>
#include <string>

namespace cli {

// "0 B", "999 B", "1.0 KiB", "12.3 MiB": powers of 1024 with one decimal
// from a KiB up; a negative count keeps its sign.
std::string HumanSize(std::int64_t bytes);

}  // namespace cli
