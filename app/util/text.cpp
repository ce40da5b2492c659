/*
 * Letter folding changes only A to Z, so bytes of UTF-8 sequences pass through untouched. The
 * escaper walks the text once, copying printable ASCII and whole sequences that Utf8Length
 * accepts, and writes an escape for each remaining byte.
 */
#include "app/util/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace util {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal, given only the start of b, would read past
    // the end of a shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string LowerFirstLetter(std::string text) {
    if (!text.empty()) text[0] = Lower(text[0]);
    return text;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts text, 0 if none does.
std::size_t Utf8Length(std::string_view text) {
    // The text must not be empty, as the lead byte is read unchecked. The cast keeps bytes from
    // 0x80 up from being negative where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800. Surrogates are
    // not valid in UTF-8 either.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    // C1 control characters move a terminal's cursor as the C0 ones do.
    if (code >= 0x80 && code <= 0x9F) return 0;
    return length;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            escaped += text[i++];
            continue;
        }
        if (byte >= 0x80) {
            // When refused, only this one byte is escaped and the scan resumes at the next, so C2
            // 9B comes out as \xc2\x9b.
            if (const std::size_t length = Utf8Length(text.substr(i)); length > 0) {
                escaped.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        switch (byte) {
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default: escaped += fmt::format("\\x{:02x}", byte);
        }
        ++i;
    }
    return escaped;
}

}  // namespace util
