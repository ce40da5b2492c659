#pragma once
// Byte counts as a person reads them. Pure: no state, no locale. The page
// (web/format.js) prints the same text for the same count.
#include <cstdint>
#include <string>

namespace cli {

// Powers of 1000, as desktop file managers and browsers count: below 1000
// the count itself ("0 B", "999 B"); from there one decimal of the largest
// unit that keeps the number under 1000 (kB, MB, GB, TB, PB, EB), rounded
// half up on the exact count. Where that rounding would print "1000.0" the
// next unit shows it: 999,950 bytes are "1.0 MB". A negative count keeps its
// sign ("-2.0 kB").
std::string HumanSize(std::int64_t bytes);

}  // namespace cli
