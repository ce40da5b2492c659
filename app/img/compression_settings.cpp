/*
 * Turns compression settings into the key that records carry, and reads such a key back. Default
 * settings give the bare tool settings; others get a prefix with the profile's name and, when
 * metadata goes, the strip flag. Writer and parser share the same constants and names, so changing
 * one changes which existing keys still parse.
 */
#include "app/img/compression_settings.hpp"

#include <fmt/format.h>

#include "app/img/compress.hpp"

namespace img {
namespace {

constexpr std::string_view kKeyStart = "profile ";
constexpr std::string_view kStripped = ", strip metadata";

}  // namespace

std::string_view ProfileName(Profile profile) {
    switch (profile) {
        case Profile::Lossless: return "lossless";
        case Profile::Balanced: return "balanced";
        case Profile::Smaller: return "smaller";
    }
    return "balanced";
}

std::optional<Profile> ProfileNamed(std::string_view name) {
    for (const Profile profile : {Profile::Lossless, Profile::Balanced, Profile::Smaller}) {
        if (ProfileName(profile) == name) return profile;
    }
    return std::nullopt;
}

int JpegQuality(Profile profile) { return profile == Profile::Smaller ? 55 : 67; }

std::string SettingsKey(const CompressionSettings& settings) {
    if (settings == CompressionSettings{}) return std::string{ToolSettings()};
    return fmt::format("{}{}{}; {}", kKeyStart, ProfileName(settings.profile), settings.keepMetadata ? "" : kStripped,
                       ToolSettings());
}

CompressionSettings SettingsOfKey(std::string_view key) {
    if (!key.starts_with(kKeyStart)) return {};
    key.remove_prefix(kKeyStart.size());
    const std::size_t end = key.find_first_of(",;");
    const std::optional<Profile> profile = ProfileNamed(key.substr(0, end));
    if (!profile) return {};
    // In "profile smaller, strip metadata; ..." end is the comma, so the rest starts with the flag
    // and keepMetadata becomes false. With no separator the rest is empty and metadata stays.
    return {*profile, !key.substr(end == std::string_view::npos ? key.size() : end).starts_with(kStripped)};
}

}  // namespace img
