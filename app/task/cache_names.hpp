#pragma once
// How the files and folders of the cache are named: the one place that knows
// it, for the cache's own parts (Cache, the content store, the upkeep, the
// watch of the records, the conversion, the kept list, the watched folders and the results set aside) and for nothing
// else. Pure functions, no state.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/img/thumbnail.hpp"

namespace task::cache_names {

inline constexpr std::string_view kOriginals = "originals";     // <hash>, <hash>.claimed
inline constexpr std::string_view kResults = "results";         // <size>/<hash>.json
inline constexpr std::string_view kVerdicts = "verdicts";       // <hash>.json
inline constexpr std::string_view kThumbnails = "thumbnails";   // <hash>.png, <hash>-<box>.png
inline constexpr std::string_view kWork = "work";               // the tools' working copies
inline constexpr std::string_view kAdded = "added";             // the paths of the service's list
inline constexpr std::string_view kSetAside = "set-aside";      // <hash>-<settings>: results of restored images
inline constexpr std::string_view kSettings = "settings.json";  // the owner's compression settings
inline constexpr std::string_view kWatches = "watches";         // the folders the service watches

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

// The thumbnail of a file with this hash that fits a box x box square. The
// largest box keeps the plain name every cache has held, so that thumbnails
// made before sizes could be asked for still serve; a smaller one carries its
// side.
inline std::string ThumbnailName(std::string_view hash, std::uint32_t box) {
    if (box == img::kThumbnailBox) return Named(hash, kThumbnail);
    return std::string(hash) + "-" + std::to_string(box) + std::string(kThumbnail);
}

// The hash a thumbnail of any box is named after; nullopt for a temporary or a stranger.
inline std::optional<std::string> ThumbnailHashOf(std::string_view name) {
    if (auto plain = HashOf(name, kThumbnail)) return plain;
    if (name.size() <= 33 + kThumbnail.size() || name[32] != '-' || !name.ends_with(kThumbnail)) return std::nullopt;
    const std::string_view side = name.substr(33, name.size() - 33 - kThumbnail.size());
    std::uint32_t box = 0;
    std::from_chars(side.data(), side.data() + side.size(), box);
    // Only the name ThumbnailName gives: no leading zero, no plain box in the long form.
    if (ThumbnailName(name.substr(0, 32), box) != name) return std::nullopt;
    return HashOf(name.substr(0, 32), "");
}

// A result set aside: <original hash>-<digest of the tools' settings, 16 hex digits>.
inline std::string SetAsideName(std::string_view originalHash, std::uint64_t settingsDigest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(originalHash);
    name += '-';
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(settingsDigest >> shift) & 0xf];
    return name;
}
inline bool IsSetAsideName(std::string_view name) {
    return name.size() == 32 + 1 + 16 && name[32] == '-' && IsHash(name.substr(0, 32)) &&
           name.find_first_not_of("0123456789abcdef", 33) == std::string_view::npos;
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
