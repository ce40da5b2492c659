/*
 * Turns bytes into padded base64 text and back, passing three bytes or four digits at a time
 * through one 24-bit group. The same digit string serves both directions: encoding indexes it by
 * value, decoding first inverts it into a table by character. Decoding is all or nothing, since
 * the first character out of place discards what was decoded so far.
 */
#include "app/util/base64.hpp"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Digits(Base64Alphabet alphabet) { return alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe; }

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
    const std::string_view digits = Digits(alphabet);
    std::string text;
    // Rounds up to whole groups, which is the exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte becomes unsigned before it is widened: where char is signed, 0x80 and above
        // would otherwise spread ones over the neighbouring bits.
        const std::uint32_t group = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                    (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                    std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        text += digits[(group >> 18) & 63];
        text += digits[(group >> 12) & 63];
        text += digits[(group >> 6) & 63];
        text += digits[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // The absent bytes count as zero bits: "M" (0x4D) makes the group 0x4D0000 and the text
    // "TQ==".
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) group |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        text += digits[(group >> 18) & 63];
        text += digits[(group >> 12) & 63];
        text += rest == 2 ? digits[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
    // Empty text passes, skips the loop and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> values{};
    values.fill(-1);
    const std::string_view digits = Digits(alphabet);
    for (std::size_t i = 0; i < digits.size(); ++i) values[static_cast<unsigned char>(digits[i])] = static_cast<int>(i);
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int quad[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            // Elsewhere "=" falls through to the table, where it is -1 and refused.
            if (c == '=' && last && j >= 2) {
                ++padding;
                quad[j] = 0;
                continue;
            }
            // A digit after padding, or padding anywhere else, is no base64.
            if (padding > 0) return std::nullopt;
            quad[j] = values[static_cast<unsigned char>(c)];
            if (quad[j] < 0) return std::nullopt;
        }
        const std::uint32_t group = (static_cast<std::uint32_t>(quad[0]) << 18) |
                                    (static_cast<std::uint32_t>(quad[1]) << 12) |
                                    (static_cast<std::uint32_t>(quad[2]) << 6) | static_cast<std::uint32_t>(quad[3]);
        bytes += static_cast<char>((group >> 16) & 0xFF);
        // Each "=" drops one byte: "TQ==" yields only 0x4D.
        if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(group & 0xFF);
    }
    return bytes;
}

}  // namespace util
