#pragma once
// What the owner chose for how hard the tools go at a picture (a profile)
// and whether its metadata stays, as plain values; their names on the wire
// and in the command line, and the key that records made with them carry.
#include <optional>
#include <string>
#include <string_view>

namespace img {

enum class Profile {
    Lossless,  // the same pixels: PNG data recompressed, JPEG Huffman coding made anew
    Balanced,  // the default
    Smaller,   // a lower JPEG quality and a wider range for the palette's quality
};

struct CompressionSettings {
    Profile profile = Profile::Balanced;
    // Off: text, times, Exif and the like go; the ICC profile (and a JPEG's
    // orientation) stays.
    bool keepMetadata = true;
    bool operator==(const CompressionSettings&) const = default;
};

// "lossless", "balanced", "smaller".
std::string_view ProfileName(Profile profile);
std::optional<Profile> ProfileNamed(std::string_view name);

// The quality cjpeg-mod is given under a lossy profile.
int JpegQuality(Profile profile);

// What records made under these settings carry, so that a change of
// settings (or of the tools) makes them stale: a verdict "not smaller" is
// only taken under the key it was made with. The defaults keep the key they
// always had (ToolSettings()), so that earlier records stay good; the others
// put the profile and the strip flag in front of it.
std::string SettingsKey(const CompressionSettings& settings);
// The settings a key was made under; a key that names none is the defaults'.
CompressionSettings SettingsOfKey(std::string_view key);

}  // namespace img
