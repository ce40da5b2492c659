#pragma once
// How the files and folders of the cache are named: the one place that knows
// it, for the cache's own parts (Cache, the content store, the upkeep, the
// watch of the records, the conversion and the kept list) and for nothing
// else. Pure functions, no state.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace task::cache_names {

inline constexpr std::string_view kOriginals = "originals";     // <hash>, <hash>.claimed
inline constexpr std::string_view kResults = "results";         // <size>/<hash>.json
inline constexpr std::string_view kVerdicts = "verdicts";       // <hash>.json
inline constexpr std::string_view kThumbnails = "thumbnails";   // <hash>.png
inline constexpr std::string_view kWork = "work";               // the tools' working copies
inline constexpr std::string_view kAdded = "added";             // the paths of the service's list
inline constexpr std::string_view kSettings = "settings.json";  // the owner's compression settings

inline constexpr std::string_view kRecord = ".json";
inline constexpr std::string_view kClaim = ".claimed";
inline constexpr std::string_view kThumbnail = ".png";
inline constexpr std::string_view kTemporary = ".tmp";

// A content hash as names hold it: 32 lower-case hex digits.
inline bool IsHash(std::string_view text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A hash followed by ending ("" for an original itself).
inline bool IsHashName(std::string_view name, std::string_view ending) {
    return name.size() == 32 + ending.size() && name.ends_with(ending) && IsHash(name.substr(0, 32));
}

// The hash a file of this ending is named after; nullopt for a temporary or a stranger.
inline std::optional<std::string> HashOf(std::string_view name, std::string_view ending) {
    if (!IsHashName(name, ending)) return std::nullopt;
    return std::string(name.substr(0, 32));
}

inline std::string Named(std::string_view hash, std::string_view ending) {
    return std::string(hash) + std::string(ending);
}

// A file being written, before it is renamed to its name.
inline bool IsTemporary(std::string_view name) { return name.ends_with(kTemporary); }
inline std::string Temporary(std::string_view name, std::string_view random) {
    return std::string(name) + "." + std::string(random) + std::string(kTemporary);
}

// The folder of the results of one size, and back.
inline std::string SizeFolder(std::int64_t size) { return std::to_string(size); }
inline std::optional<std::int64_t> SizeOfFolder(std::string_view name) {
    if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t size = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), size).ec != std::errc()) return std::nullopt;
    return size;
}

}  // namespace task::cache_names
