#pragma once
// JPEG files for tests, made and read with libjpeg, never with the code under
// test: encoding pictures with the choices a camera or an editor makes,
// decoding them with libjpeg's failures caught, and a file's header segments
// as it holds them. Files are strings of bytes.
#include <array>
#include <cstdint>
#include <cstdio>  // jpeglib.h uses FILE and size_t without declaring them
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace testing_support {

struct JpegMarker {
    int code;  // JPEG_APP0 + n, JPEG_COM
    std::string data;
};

struct JpegPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // What the samples hold: JCS_RGB, JCS_GRAYSCALE or JCS_CMYK.
    J_COLOR_SPACE space = JCS_RGB;
    std::vector<std::uint8_t> samples = {};
    int quality = 95;
    // The colour space the file keeps, when not libjpeg's choice for the
    // samples (JCS_RGB for RGB kept as RGB, JCS_YCCK).
    std::optional<J_COLOR_SPACE> stored = std::nullopt;
    // The first component's sampling factors, across and down.
    std::optional<std::array<int, 2>> lumaSampling = std::nullopt;
    bool progressive = false;
    // A scan script of our own, in place of libjpeg's.
    std::vector<jpeg_scan_info> scans = {};
    bool optimizeCoding = false;
    unsigned restartInterval = 0;
    // The JFIF and Adobe headers written or not, against libjpeg's choice.
    std::optional<bool> jfif = std::nullopt;
    std::optional<bool> adobe = std::nullopt;
    // JFIF density: the unit, and the value both ways.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> density = std::nullopt;
    // Written after the headers, in order, then the ICC profile (in APP2).
    std::vector<JpegMarker> markers = {};
    std::string iccProfile = {};
};

// Throws, with libjpeg's message, when libjpeg refuses the picture.
std::string EncodeJpeg(const JpegPicture& picture);

// What libjpeg read of a file: its header, then its pixels as RGB, grey or
// CMYK (whatever the colour space the file keeps), so that files stored in
// different colour spaces compare.
struct DecodedJpeg {
    bool ok = false;
    std::string error;  // libjpeg's message when it failed
    int warnings = 0;   // libjpeg's warnings on corrupt data
    int width = 0;
    int height = 0;
    int components = 0;
    J_COLOR_SPACE colourSpace = JCS_UNKNOWN;
    bool progressive = false;
    bool sawJfif = false;
    std::uint8_t densityUnit = 0;
    std::uint16_t xDensity = 0;
    // The first four components' sampling factors and quantisation slots.
    std::array<std::array<int, 2>, 4> sampling{};
    std::array<int, 4> quantSlot{};
    // The tables of slots 0 and 1, as libjpeg holds them.
    std::array<std::array<unsigned, 64>, 2> quantTables{};
    std::vector<JSAMPLE> pixels;
};

DecodedJpeg DecodeJpeg(std::string_view bytes);

// One segment between SOI and the first SOS (that included), as the file holds it.
struct JpegSegment {
    int code;  // the marker's second byte
    std::string data;
    bool operator==(const JpegSegment&) const = default;
};
void PrintTo(const JpegSegment& segment, std::ostream* out);

// The header's segments in file order, up to the first that runs past the end.
std::vector<JpegSegment> JpegHeaderSegments(std::string_view bytes);

}  // namespace testing_support
