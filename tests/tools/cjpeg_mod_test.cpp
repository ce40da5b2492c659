// Runs the built cjpeg-mod from the tools folder, as the service does, on JPEG
// files that each test encodes for itself with libjpeg, and reads the output
// back with libjpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h uses size_t and FILE undeclared.
#include <jpeglib.h>

#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace {

using testing_support::DecodedJpeg;
using testing_support::DecodeJpeg;
using testing_support::JpegHeaderSegments;
using testing_support::JpegSegment;
using testing_support::TempDir;
using testing_support::ToolRun;

// The program under test. runTool puts this path first in argv, and runOn and runAsService both go
// through runTool, so pointing the suite at another build means changing this constant or
// VELK_TOOLS_DIR.
const std::string kTool = std::string(VELK_TOOLS_DIR) + "/cjpeg-mod.exe";

// ---- Running the tool ----------------------------------------------------

ToolRun runTool(const std::vector<std::string>& arguments, const std::string& workingDirectory = VELK_TOOLS_DIR) {
    // Each argument stays an element of its own rather than being joined into one string here. The
    // "quality empty" case relies on that: its empty value has to be passed on as a separate
    // argument.
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_support::RunTool(argv, {.workingDirectory = workingDirectory});
}

// The service's exact command line.
ToolRun runAsService(const std::string& path) {
    // The path comes last, after complete option and value pairs. Tests that need a fixture on
    // disk spell out the same options and go through runOn, so a change of the service's options
    // has to be made in those lists too.
    return runTool({"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "9", path});
}

// Writes bytes into a fresh file of the folder and runs the tool on it.
ToolRun runOn(const TempDir& folder, const std::string& bytes, std::vector<std::string> arguments) {
    // The name is the same for each call, so a second run on one folder replaces the input of the
    // first. RefusesInputThatIsNotAWholeJpeg looks for this very name in the tool's error text, so
    // both must change together.
    const std::string path = folder / "input.jpg";
    testing_support::WriteFile(path, bytes);
    // The vector was taken by value, so the caller's argument list stays without the path and can
    // be reused for the next run.
    arguments.push_back(path);
    return runTool(arguments);
}

// ---- Making fixtures ---------------------------------------------------------

enum class Model { Grey, YCbCr, RgbCoded, Cmyk, Ycck };

// Recipe for one source JPEG, passed to makeJpeg. The defaults give a 64x48 baseline YCbCr file
// with 4:2:0 sampling and a JFIF segment, and a test names just what differs. Designated
// initialisers must follow declaration order, so moving a field breaks the tests that name it
// together with its neighbours.
struct Fixture {
    int width = 64;
    int height = 48;
    Model model = Model::YCbCr;
    // The two luma factors count for YCbCr and Ycck alone; makeJpeg passes no sampling for the
    // other models. 2 and 2 mean 4:2:0, 2 and 1 mean 4:2:2, 1 and 1 mean 4:4:4.
    int lumaHorizontal = 2;
    int lumaVertical = 2;
    int quality = 90;
    bool progressive = false;
    bool jfif = true;
    // libjpeg's own Adobe segment, against its choice for the model.
    std::optional<bool> adobe = std::nullopt;
    // JFIF density units: 0 means the density is a bare aspect ratio, 1 dots per inch, 2 dots per
    // centimetre.
    UINT8 densityUnit = 0;
    UINT16 density = 1;
    std::vector<testing_support::JpegMarker> markers{};
    std::string iccProfile{};
    // A scan script of our own; jpeg_simple_progression's when empty and progressive.
    std::vector<jpeg_scan_info> scans{};
};

// Samples per pixel in the buffer that pixelsFor fills. Ycck counts four because its fixture is
// fed CMYK samples, and RgbCoded and YCbCr are both fed RGB.
int componentsOf(Model model) {
    if (model == Model::Grey) return 1;
    return model == Model::Cmyk || model == Model::Ycck ? 4 : 3;
}

// Smooth gradients with a little deterministic texture, so that sizes and
// errors behave as they do on photos rather than on flat colour.
std::vector<JSAMPLE> pixelsFor(const Fixture& fixture) {
    const int components = componentsOf(fixture.model);
    std::vector<JSAMPLE> pixels(static_cast<std::size_t>(fixture.width * fixture.height * components));
    // The seed is fixed, so a fixture has the same pixels on each run and a size or PSNR threshold
    // cannot pass one day and fail the next.
    std::uint32_t noise = 12345;
    std::size_t at = 0;
    for (int y = 0; y < fixture.height; ++y) {
        for (int x = 0; x < fixture.width; ++x) {
            for (int c = 0; c < components; ++c) {
                // A linear congruential step that relies on unsigned 32-bit wraparound. The
                // texture is taken from the top four bits, since the low bits of such a generator
                // repeat after short periods.
                noise = noise * 1664525u + 1013904223u;
                // Each component gets a wave in its own direction: the phase is x + 3y for
                // component 0, 2x + 2y for 1, 3x + y for 2 and 4x + 3y for 3. Swapped or mixed-up
                // components therefore show as a large error and not as a similar picture.
                const double wave = 60.0 * std::sin((x * (c + 1) + y * (3 - c % 3)) / 9.0);
                // The shifted noise is 0 to 15, so less 8 it adds -8 to 7. Component 1 also climbs
                // by up to 63 across each 64 columns, and component 2 falls by up to 47 down each
                // 48 rows.
                const int value = 128 + static_cast<int>(wave) + static_cast<int>(noise >> 28) - 8 +
                                  (c == 1 ? x % 64 : 0) - (c == 2 ? y % 48 : 0);
                // The clamp is needed at the top: component 1 can reach about 128 + 59 + 7 + 63 =
                // 257, which would wrap to 1 in a JSAMPLE and leave a black speck in a bright
                // area.
                pixels[at++] = static_cast<JSAMPLE>(std::clamp(value, 0, 255));
            }
        }
    }
    return pixels;
}

std::string makeJpeg(const Fixture& fixture) {
    // Subsampling makes sense just where brightness is held apart from colour. For grey, RGB-coded
    // and CMYK files the sampling is left empty, and the encoder helper decides.
    const bool sampled = fixture.model == Model::YCbCr || fixture.model == Model::Ycck;
    const bool ink = fixture.model == Model::Cmyk || fixture.model == Model::Ycck;
    // .space is the colour space of the pixels handed over, .stored the one wanted inside the
    // file. A Ycck fixture is thus fed CMYK and converted by libjpeg, while RgbCoded asks for RGB
    // to be stored unconverted. For the other models .stored is empty.
    return testing_support::EncodeJpeg({
        .width = static_cast<std::uint32_t>(fixture.width),
        .height = static_cast<std::uint32_t>(fixture.height),
        .space = fixture.model == Model::Grey ? JCS_GRAYSCALE
                 : ink                        ? JCS_CMYK
                                              : JCS_RGB,
        .samples = pixelsFor(fixture),
        .quality = fixture.quality,
        .stored = fixture.model == Model::RgbCoded ? std::optional(JCS_RGB)
                  : fixture.model == Model::Ycck   ? std::optional(JCS_YCCK)
                                                   : std::nullopt,
        .lumaSampling =
            sampled ? std::optional(std::array{fixture.lumaHorizontal, fixture.lumaVertical}) : std::nullopt,
        .progressive = fixture.progressive,
        .scans = fixture.scans,
        .jfif = fixture.jfif,
        .adobe = fixture.adobe,
        .density = std::pair{fixture.densityUnit, fixture.density},
        .markers = fixture.markers,
        .iccProfile = fixture.iccProfile,
    });
}

// A profile large enough to need two APP2 chunks.
std::string fakeIccProfile() {
    // An APP2 segment holds at most 65533 bytes, of which 14 go to the ICC name, chunk number and
    // chunk count. That leaves 65519 bytes of profile in the first chunk and 4481 of the 70000 in
    // a second.
    std::string profile(70000, '\0');
    // The i / 251 term shifts the pattern a little every 251 bytes, so that it does not simply
    // repeat every 256. Chunks that were swapped, cut or joined at the wrong place then compare
    // unequal.
    for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return profile;
}

// ---- Reading results ------------------------------------------------------------

double psnr(const std::vector<JSAMPLE>& a, const std::vector<JSAMPLE>& b) {
    // Pictures of different size, or a decode that gave no pixels, score 0. That fails the 30 dB
    // checks and keeps the loop from reading past the end of the shorter buffer.
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double difference = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squares += difference * difference;
    }
    // Identical pictures would divide by zero below, so they get a fixed high score instead.
    if (squares == 0) return 99;
    // In decibels, over all samples of all components together. As a yardstick for the 30 dB
    // checks: if each sample is off by 8, the mean square is 64, and 10 * log10(65025 / 64) is
    // about 30.07.
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}

// Returns copies of the payloads, in file order, so tests can compare both content and sequence.
// An empty prefix matches each segment with the code. A prefix containing a zero byte must come as
// a string_view with an explicit length, because a bare literal ends at its first zero.
std::vector<std::string> segmentsWith(const std::string& bytes, int code, std::string_view prefix) {
    std::vector<std::string> found;
    for (const JpegSegment& segment : JpegHeaderSegments(bytes)) {
        if (segment.code == code && segment.data.starts_with(prefix)) found.push_back(segment.data);
    }
    return found;
}

// The SOFn marker: 0xC0 baseline, 0xC2 progressive.
int frameMarker(const std::string& bytes) {
    for (const JpegSegment& segment : JpegHeaderSegments(bytes)) {
        // 0xC4 defines Huffman tables and 0xCC arithmetic conditioning. Both lie inside the SOF
        // range without starting a frame, and a Huffman table may well come before the frame
        // header, so they have to be passed over.
        if (segment.code >= 0xC0 && segment.code <= 0xCF && segment.code != 0xC4 && segment.code != 0xCC) {
            return segment.code;
        }
    }
    // No frame header was found. -1 equals no marker code, so a comparison with 0xC0 or 0xC2
    // fails.
    return -1;
}

// Orientation from a big-endian Exif block's IFD0, or 0.
int exifOrientation(const std::string& exif) {
    // Reading past the end yields 0 rather than touching memory outside the string, so a truncated
    // block ends as "no orientation" and the test reports a wrong value instead of crashing.
    const auto byte = [&](std::size_t i) { return i < exif.size() ? static_cast<unsigned char>(exif[i]) : 0u; };
    const auto u16 = [&](std::size_t i) { return byte(i) << 8 | byte(i + 1); };
    // The TIFF header follows the six bytes of "Exif\0\0", and offsets inside the block count from
    // that header. The string must hold at least those six bytes, or compare() below throws;
    // callers pass segments already matched on that prefix.
    const std::size_t tiff = 6;
    if (exif.compare(tiff, 4, std::string("MM\0\x2a", 4)) != 0) return 0;
    // The header's bytes 4 to 7 hold the offset of IFD0. With the usual offset of 8, ifd is 6 + 8
    // = 14, the entry count is at 14 and the first entry at 16.
    const std::size_t ifd = tiff + (u16(tiff + 4) << 16 | u16(tiff + 6));
    for (unsigned entry = 0; entry < u16(ifd); ++entry) {
        // An IFD is a two-byte count followed by entries of 12 bytes: tag (2), type (2), count (4)
        // and value (4).
        const std::size_t at = ifd + 2 + 12 * entry;
        // 0x0112 is the orientation tag. Its value is a 16-bit number, stored left-aligned in the
        // four-byte value field, so in big-endian order it is the first two bytes, at offset 8 of
        // the entry.
        if (u16(at) == 0x0112) return static_cast<int>(u16(at + 8));
    }
    return 0;
}

// Good output: status 0, nothing on stderr, a JPEG that decodes cleanly.
DecodedJpeg expectClean(const ToolRun& run) {
    // EXPECT and not ASSERT, since ASSERT can only be used in a function returning void. The test
    // therefore goes on after a failure here, and a caller that needs a usable picture must still
    // check ok itself.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    DecodedJpeg decoded = DecodeJpeg(run.out);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    // libjpeg steps over some kinds of damage with a warning and still delivers a picture, so a
    // successful decode alone would not show that the output is intact.
    EXPECT_EQ(decoded.warnings, 0);
    return decoded;
}

// ---- The command line -------------------------------------------------------------

TEST(CjpegMod, PrintsUsageForHelp) {
    // There is no input file on these command lines, so help has to be handled before the
    // complaint about a missing one. The usage text belongs on stdout with status 0, because it
    // was asked for.
    for (const std::string option : {"-h", "-help", "--help"}) {
        SCOPED_TRACE(option);
        const ToolRun run = runTool({option});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out.starts_with("usage: cjpeg-mod")) << run.out;
        EXPECT_NE(run.out.find("-quant-table"), std::string::npos);
    }
}

// Each row breaks one rule of the command line, and the row's complaint must turn up on stderr.
// Rows about bad values ask just for the option's name, which leaves the wording free. The 4x4 row
// breaks a JPEG limit: 16 luma blocks and 2 chroma blocks make 18 in one MCU, where at most 10 are
// allowed.
TEST(CjpegMod, RefusesBadCommandLines) {
    TempDir folder;
    const std::string path = folder / "a.jpg";
    // The file is a good one, so a refusal can only come from the command line.
    testing_support::WriteFile(path, makeJpeg({}));
    const struct {
        std::string_view name;
        std::vector<std::string> arguments;
        std::string_view complaint;
    } cases[] = {
        {"no arguments", {}, "missing input file"},
        {"options but no file", {"-optimize"}, "missing input file"},
        {"unknown option", {"-fast", path}, "unknown option: -fast"},
        {"two files", {path, path}, "more than one input file"},
        {"quality without value", {path, "-quality"}, "-quality: missing value"},
        {"quality 0", {"-quality", "0", path}, "-quality"},
        {"quality 101", {"-quality", "101", path}, "-quality"},
        {"quality with suffix", {"-quality", "67x", path}, "-quality"},
        {"quality empty", {"-quality", "", path}, "-quality"},
        {"sample without x", {"-sample", "2", path}, "-sample"},
        {"sample factor 0", {"-sample", "0x1", path}, "-sample"},
        {"sample factor 5", {"-sample", "5x1", path}, "-sample"},
        {"sample 4x4 overflows the MCU", {"-sample", "4x4", path}, "-sample"},
        {"table 10", {"-quant-table", "10", path}, "-quant-table"},
        {"table -1", {"-quant-table", "-1", path}, "-quant-table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(c.arguments);
        EXPECT_NE(run.status, 0);
        // stdout is where the JPEG goes, so a refusal must not leave anything there that could be
        // taken for a picture.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    }
}

TEST(CjpegMod, TakesEverythingAfterDoubleDashAsAFile) {
    TempDir folder;
    testing_support::WriteFile(folder / "-odd.jpg", makeJpeg({}));
    // The tool runs inside the folder so that the bare name can be passed; with the folder in
    // front, the argument would no longer begin with a dash. This first run shows that without
    // "--" the name is read as an option.
    const ToolRun refused = runTool({"-odd.jpg"}, folder.Path().string());
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("unknown option: -odd.jpg"), std::string::npos) << refused.err;
    expectClean(runTool({"-quality", "50", "--", "-odd.jpg"}, folder.Path().string()));
}

// ---- Input that must be refused ----------------------------------------------------

// A valid progressive grey script that sends every AC coefficient on its own,
// one bit at a time: 631 scans.
std::vector<jpeg_scan_info> oneBitPerScan() {
    std::vector<jpeg_scan_info> scans;
    // The fields are the component count, the component indexes, the first and last coefficient,
    // and the high and low bit positions. Coefficient 0, the DC, goes first and complete, as a
    // progressive file must send a component's DC before its AC.
    scans.push_back({1, {0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) {
        // Opens coefficient k with the bits from position 9 upwards. The nine scans after it add
        // one lower bit each, from 9 to 8 down to 1 to 0; a refinement must start exactly where
        // the previous scan stopped. That makes 1 + 63 * (1 + 9) = 631 scans.
        scans.push_back({1, {0}, k, k, 0, 9});
        for (int bit = 8; bit >= 0; --bit) scans.push_back({1, {0}, k, k, bit + 1, bit});
    }
    return scans;
}

TEST(CjpegMod, RefusesInputThatIsNotAWholeJpeg) {
    const std::string good = makeJpeg({.width = 96, .height = 80});
    std::string corrupt = good;
    // Bytes in the middle of the entropy-coded data: libjpeg warns and goes on.
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 40; i += 3) corrupt[i] = '\xFF';
    std::string twelveBit = good;
    // The search starts behind the two bytes of SOI. The fixture is baseline, hence 0xC0. After
    // the marker come two length bytes and then the sample precision, which is why the patch goes
    // to sof + 4.
    const auto sof = twelveBit.find("\xFF\xC0", 2);
    ASSERT_NE(sof, std::string::npos);
    twelveBit[sof + 4] = 12;
    // An empty complaint is found in any text, so those rows check just the status and the file
    // name on stderr. "missing EOI" drops the last two bytes, which are that marker: even a file
    // whose picture data is whole must be refused.
    const struct {
        std::string_view name;
        std::string bytes;
        std::string_view complaint;
    } cases[] = {
        {"empty file", "", "empty input file"},
        {"PNG signature", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'), "not a JPEG file"},
        {"text", "hello, world\n", "not a JPEG file"},
        {"only SOI", "\xFF\xD8", ""},
        {"cut in the header", good.substr(0, 100), ""},
        {"cut in the scan", good.substr(0, good.size() / 2), "premature end of JPEG file"},
        {"missing EOI", good.substr(0, good.size() - 2), "premature end of JPEG file"},
        {"corrupt scan data", corrupt, "corrupt JPEG data"},
        {"12-bit samples", twelveBit, "precision"},
        {"631 scans", makeJpeg({.width = 16, .height = 16, .model = Model::Grey, .scans = oneBitPerScan()}),
         "too many scans"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const ToolRun run = runOn(folder, c.bytes, {"-optimize", "-quality", "67", "-sample", "1x1"});
        EXPECT_NE(run.status, 0);
        // The message must name the file as it was given, so that a failure in a log can be
        // matched to its input.
        EXPECT_NE(run.err.find(folder / "input.jpg"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    }
}

TEST(CjpegMod, RefusesFilesItCannotRead) {
    TempDir folder;
    // Both paths fail before there is any JPEG data to look at. The folder is a path that exists,
    // so checking for existence alone would not be enough to refuse it.
    const struct {
        std::string_view name;
        std::string path;
        std::string_view complaint;
    } cases[] = {
        {"missing file", folder / "missing.jpg", "no such file or directory"},
        {"folder", folder.Path().string(), "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runAsService(c.path);
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.path), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    }
}

// ---- What the service relies on ------------------------------------------------------

TEST(CjpegMod, KeepsProfileAndOrientationUnderTheServiceCommandLine) {
    const std::string exif = testing_support::ExifWithOrientation(6);
    // The explicit length keeps the zero byte that ends the XMP name; built from the bare literal,
    // the string would stop in front of it.
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
    // The second Exif block says 3 where the first says 6, so keeping the wrong one shows up in
    // the orientation. JFIF is switched off to find out whether the tool adds a segment that the
    // source did not have.
    const Fixture fixture{.width = 120,
                          .height = 90,
                          .jfif = false,
                          .markers = {{JPEG_APP0 + 1, exif},
                                      {JPEG_APP0 + 1, xmp},
                                      {JPEG_APP0 + 1, testing_support::ExifWithOrientation(3)},
                                      {JPEG_COM, "a comment"}},
                          .iccProfile = fakeIccProfile()};
    const std::string source = makeJpeg(fixture);
    // Makes sure the fixture does what it is for: with a single chunk, the comparison below would
    // say nothing about chunk order or numbering.
    ASSERT_EQ(segmentsWith(source, 0xE2, std::string_view("ICC_PROFILE\0", 12)).size(), 2u);
    TempDir folder;
    // The service's exact command line, whose output libjpeg codes from the
    // trellis's coefficients, and the same with libjpeg's own rounding.
    const std::vector<std::string> service{"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "9"};
    std::vector<std::string> rounding = service;
    rounding.push_back("-notrellis");
    for (const auto& arguments : {service, rounding}) {
        // The argument count tells the two rounds apart in a failure message: 7 is the service's
        // own line, 8 the one with -notrellis.
        SCOPED_TRACE(arguments.size());
        const ToolRun run = runOn(folder, source, arguments);
        const DecodedJpeg output = expectClean(run);
        ASSERT_TRUE(output.ok);
        EXPECT_EQ(output.width, 120);
        EXPECT_EQ(output.height, 90);

        // The payloads include chunk numbers and counts, so this holds the tool to the same bytes
        // split in the same places, in the same order.
        EXPECT_EQ(segmentsWith(run.out, 0xE2, "ICC_PROFILE"), segmentsWith(source, 0xE2, "ICC_PROFILE"));
        const auto exifOut = segmentsWith(run.out, 0xE1, std::string_view("Exif\0\0", 6));
        ASSERT_EQ(exifOut.size(), 1u);
        EXPECT_EQ(exifOut[0], exif);
        EXPECT_EQ(exifOrientation(exifOut[0]), 6);
        // XMP and the comment are carried over; a second Exif is not, nor is
        // a JFIF segment that was not there.
        EXPECT_EQ(segmentsWith(run.out, 0xE1, "http://ns.adobe.com"), std::vector<std::string>{xmp});
        EXPECT_EQ(segmentsWith(run.out, JPEG_COM, ""), std::vector<std::string>{"a comment"});
        EXPECT_FALSE(output.sawJfif);

        // The command line names no progression, so this also pins the default.
        EXPECT_EQ(frameMarker(run.out), 0xC2);
        EXPECT_EQ(output.components, 3);
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(c);
            EXPECT_EQ(output.sampling[static_cast<std::size_t>(c)], (std::array<int, 2>{1, 1}));
        }
        const DecodedJpeg original = DecodeJpeg(source);
        EXPECT_GT(psnr(original.pixels, output.pixels), 30.0);
    }
}

TEST(CjpegMod, DropsTheExifThumbnailAndKeepsTheOrientation) {
    const std::string thumbnail = testing_support::PhotoJpeg(40, 30, 80);
    const std::string source =
        testing_support::PhotoJpeg(160, 120, 90, testing_support::ExifWithThumbnail(6, thumbnail));
    // The thumbnail sits in the source byte for byte. Without this check, the search for it in the
    // output could succeed at finding nothing for the wrong reason.
    ASSERT_NE(source.find(thumbnail), std::string::npos);
    TempDir folder;
    const ToolRun run = runOn(folder, source, {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "9"});
    expectClean(run);
    const auto exifOut = segmentsWith(run.out, 0xE1, std::string_view("Exif\0\0", 6));
    ASSERT_EQ(exifOut.size(), 1u);
    // IFD0 as it was, unlinked from the thumbnail's IFD, and nothing after it.
    EXPECT_EQ(exifOut[0], testing_support::ExifWithOrientation(6));
    EXPECT_EQ(exifOrientation(exifOut[0]), 6);
    // Searches the whole output and not just the Exif segment, so a thumbnail moved to another
    // place would be noticed as well.
    EXPECT_EQ(run.out.find(thumbnail), std::string::npos);
}

// An Adobe segment: name, version 100, the two flag words, the transform.
std::string adobeSegment(std::uint16_t flags0, int transform) {
    // Twelve bytes in all, with 16-bit fields high byte first, so flags0 of 0x8000 becomes 0x80
    // 0x00. The transform tells a decoder how colours are coded: 0 for none (RGB or CMYK), 1 for
    // YCbCr, 2 for YCCK.
    std::string segment("Adobe\x00\x64", 7);
    segment += static_cast<char>(flags0 >> 8);
    segment += static_cast<char>(flags0 & 0xFF);
    segment += std::string(2, '\0');
    segment += static_cast<char>(transform);
    return segment;
}

// The segments a photo's owner cares about, in file order, with no Adobe one.
std::vector<JpegSegment> ownersSegments(const std::string& bytes) {
    std::vector<JpegSegment> found;
    for (const JpegSegment& segment : JpegHeaderSegments(bytes)) {
        // The prefix stops before the part that differs, so it takes in both the main XMP packet
        // and the extended ones.
        const bool xmp = segment.code == 0xE1 && segment.data.starts_with("http://ns.adobe.com/");
        if (xmp || segment.code == 0xED || segment.code == JPEG_COM) found.push_back(segment);
    }
    return found;
}

// Runs seven colour and Adobe combinations through three command lines each. What belongs to the
// owner must come out unchanged and in order, while the Adobe segment must fit the colours as they
// are coded in the output, not as they were in the source.
TEST(CjpegMod, KeepsXmpIptcCommentsAndATrueAdobeSegment) {
    const std::string xmp =
        std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta><dc:subject>harbour</dc:subject></x:xmpmeta>";
    // Extended XMP: a GUID, the full length and an offset before each part.
    std::vector<testing_support::JpegMarker> extended;
    for (int part = 0; part < 3; ++part) {
        // Each part has its own GUID letter and offset bytes, so lost, doubled or reordered parts
        // compare unequal. At 35 + 32 + 8 + 60000 = 60075 bytes, a part stays below the 65533 that
        // one segment can hold.
        extended.push_back({JPEG_APP0 + 1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) +
                                               std::string(32, static_cast<char>('A' + part)) +
                                               std::string(8, static_cast<char>(part)) + std::string(60000, 'x')});
    }
    // A Photoshop resource block with an empty name and a length of 12: five bytes of IPTC record
    // header and the seven letters of "caption". The text is a literal of its own because the hex
    // escape before it would otherwise swallow the letters c and a as digits.
    const std::string iptc = std::string("Photoshop 3.0\0", 14) + "8BIM\x04\x04" + std::string("\0\0\0\0\0\x0c", 6) +
                             std::string("\x1c\x02\x78\x00\x07", 5) + "caption";
    const auto metadata = [&](std::optional<std::string> adobe) {
        std::vector<testing_support::JpegMarker> markers{{JPEG_COM, "first comment"}, {JPEG_APP0 + 1, xmp}};
        markers.insert(markers.end(), extended.begin(), extended.end());
        markers.push_back({JPEG_APP0 + 13, iptc});
        if (adobe) markers.push_back({JPEG_APP0 + 14, *adobe});
        // A comment may hold arbitrary bytes. 0xFF and zero would be damaged by code that treats
        // it as text or as a C string. It also comes after the Adobe segment, so order is checked
        // across the spot where that one is handled.
        markers.push_back({JPEG_COM, std::string("\xff\x00 second", 9)});
        return markers;
    };
    const struct {
        std::string_view name;
        Fixture fixture;
        // The Adobe segment the output must carry (exactly one), or none.
        std::optional<std::string> adobe;
    } cases[] = {
        {"YCbCr with Adobe", {.markers = metadata(adobeSegment(0x8000, 1))}, adobeSegment(0x8000, 1)},
        {"YCbCr without Adobe", {.markers = metadata(std::nullopt)}, std::nullopt},
        {"grey with Adobe", {.model = Model::Grey, .markers = metadata(adobeSegment(0, 0))}, adobeSegment(0, 0)},
        // Coded as RGB (transform 0) and re-encoded as YCbCr: the segment
        // must say YCbCr, or a decoder shows false colours.
        {"RGB-coded",
         {.model = Model::RgbCoded, .jfif = false, .adobe = false, .markers = metadata(adobeSegment(0x8000, 0))},
         adobeSegment(0x8000, 1)},
        // libjpeg would write its own for ink; the source's takes its place.
        {"CMYK",
         {.model = Model::Cmyk, .jfif = false, .adobe = false, .markers = metadata(adobeSegment(0x8000, 0))},
         adobeSegment(0x8000, 0)},
        {"YCCK",
         {.model = Model::Ycck, .jfif = false, .adobe = false, .markers = metadata(adobeSegment(0x4000, 2))},
         adobeSegment(0x4000, 2)},
        // No segment of its own: libjpeg's, the one that says CMYK.
        {"CMYK without Adobe",
         {.model = Model::Cmyk, .jfif = false, .adobe = false, .markers = metadata(std::nullopt)},
         adobeSegment(0, 0)},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = makeJpeg(c.fixture);
        const DecodedJpeg original = DecodeJpeg(source);
        ASSERT_TRUE(original.ok) << original.error;
        // Two comments, the main XMP packet, three extended parts and the IPTC block make seven.
        // The Adobe segment is checked separately, since its content may have to change.
        ASSERT_EQ(ownersSegments(source).size(), 7u);
        const std::vector<std::string> service{"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "9"};
        // Besides the service's line, the two baseline runs cover -notrellis and -trellis without
        // -optimize. Metadata must not depend on which way the picture is encoded.
        for (const auto& arguments : {service, {"-baseline", "-notrellis"}, {"-baseline", "-trellis"}}) {
            SCOPED_TRACE(arguments.front());
            const ToolRun run = runOn(folder, source, arguments);
            const DecodedJpeg output = expectClean(run);
            ASSERT_TRUE(output.ok);
            EXPECT_EQ(ownersSegments(run.out), ownersSegments(source));
            EXPECT_EQ(segmentsWith(run.out, 0xEE, ""),
                      c.adobe ? std::vector<std::string>{*c.adobe} : std::vector<std::string>{});
            // No Exif: XMP or not, a JFIF segment wherever it can describe the output.
            EXPECT_EQ(output.sawJfif, c.fixture.model != Model::Cmyk && c.fixture.model != Model::Ycck);
            // The colours decode as they were.
            EXPECT_EQ(output.components, original.components);
            EXPECT_GT(psnr(original.pixels, output.pixels), 30.0);
        }
    }
}

TEST(CjpegMod, KeepsTheJfifDensity) {
    // 300 dots per inch differs from the fixture's default of density 1 without a unit, so values
    // carried over can be told from values filled in.
    const std::string source = makeJpeg({.densityUnit = 1, .density = 300});
    TempDir folder;
    const DecodedJpeg output = expectClean(runOn(folder, source, {}));
    EXPECT_TRUE(output.sawJfif);
    EXPECT_EQ(output.densityUnit, 1);
    EXPECT_EQ(output.xDensity, 300);
}

// Annex K and Robidoux tables, scaled the IJG way; written out here so
// that the test does not share the tool's copy.
constexpr std::array<unsigned, 64> kAnnexKLuminance = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
// In row order, like the table above. This table and the next are symmetric about the diagonal, so
// only the luminance table, with 11 and 12 in mirrored places, would reveal rows and columns being
// swapped.
constexpr std::array<unsigned, 64> kAnnexKChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Some entries exceed 255, so the upper limit matters even at the service's quality: 418 at 66
// percent is 276 and becomes 255, while luminance at 59 percent gives 247.
constexpr std::array<unsigned, 64> kRobidoux = {
    16, 16,  16,  18,  25, 37, 56, 85,  16,  17,  20,  27,  34, 40, 53,  75,  16,  20,  24,  31, 43, 62,
    91, 135, 18,  27,  31, 40, 53, 74,  106, 156, 25,  34,  43, 53, 69,  94,  131, 189, 37,  40, 62, 74,
    94, 124, 169, 238, 56, 53, 91, 106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418};

// lumaPercent: how much of the quality's scale table 9 gives luminance.
std::array<unsigned, 64> scaled(const std::array<unsigned, 64>& base, int quality, int lumaPercent = 100) {
    // Integer division at both steps, and the results depend on it. Quality 67 gives 200 - 134 =
    // 66, and with lumaPercent 90 that is 59.4, cut to 59. Quality 5 gives 1000 and then 900.
    // Quality must not be 0.
    const int scale = (quality < 50 ? 5000 / quality : 200 - 2 * quality) * lumaPercent / 100;
    std::array<unsigned, 64> table{};
    for (std::size_t i = 0; i < 64; ++i) {
        // Adding 50 rounds to the nearest whole number: 16 at 66 percent is (1056 + 50) / 100 =
        // 11, and at 59 percent 9. The lower limit of 1 is needed at quality 100, where the scale
        // is 0 and a divisor must not be; 255 is the largest value an 8-bit table can hold.
        table[i] = std::clamp((base[i] * static_cast<unsigned>(scale) + 50) / 100, 1u, 255u);
    }
    return table;
}

TEST(CjpegMod, ScalesTheChosenTableByQuality) {
    const std::array<unsigned, 64> flat = [] {
        std::array<unsigned, 64> table{};
        table.fill(16);
        return table;
    }();
    // luma and chroma are what the output's tables must contain, entry by entry. In the rows for
    // table 9 the two differ by the finer luminance scale alone; the rows at quality 5 and 100
    // reach the two ends of the clamp.
    const struct {
        std::string_view name;
        std::string table;
        int quality;
        std::array<unsigned, 64> luma;
        std::array<unsigned, 64> chroma;
    } cases[] = {
        {"Robidoux at 67", "3", 67, scaled(kRobidoux, 67), scaled(kRobidoux, 67)},
        {"service: Robidoux at 67, luma finer", "9", 67, scaled(kRobidoux, 67, 90), scaled(kRobidoux, 67)},
        {"Robidoux at 5, luma finer, both top out", "9", 5, scaled(kRobidoux, 5, 90), scaled(kRobidoux, 5)},
        {"Annex K at 50 is the table itself", "0", 50, kAnnexKLuminance, kAnnexKChrominance},
        {"Annex K at 67", "0", 67, scaled(kAnnexKLuminance, 67), scaled(kAnnexKChrominance, 67)},
        {"flat at 100 bottoms out at 1", "1", 100, scaled(flat, 100), scaled(flat, 100)},
        {"Robidoux at 5 tops out at 255", "3", 5, scaled(kRobidoux, 5), scaled(kRobidoux, 5)},
    };
    TempDir folder;
    const std::string source = makeJpeg({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedJpeg output =
            expectClean(runOn(folder, source, {"-quant-table", c.table, "-quality", std::to_string(c.quality)}));
        ASSERT_EQ(output.components, 3);
        // A component names its table by slot number, so the table is looked up through the slot
        // instead of assuming slot 0 for luminance and 1 for chrominance.
        EXPECT_EQ(output.quantTables[static_cast<std::size_t>(output.quantSlot[0])], c.luma);
        EXPECT_EQ(output.quantTables[static_cast<std::size_t>(output.quantSlot[1])], c.chroma);
        EXPECT_EQ(output.quantSlot[1], output.quantSlot[2]);
    }
}

// ---- Encoding choices --------------------------------------------------------------

TEST(CjpegMod, WritesTheRequestedProgression) {
    const struct {
        std::string_view name;
        std::vector<std::string> arguments;
        int frame;
    } cases[] = {
        {"default", {}, 0xC2},
        {"-progressive", {"-progressive"}, 0xC2},
        {"-baseline", {"-baseline"}, 0xC0},
        {"-baseline -optimize", {"-baseline", "-optimize"}, 0xC0},
        {"last one wins", {"-progressive", "-baseline"}, 0xC0},
        {"last one wins again", {"-baseline", "-progressive"}, 0xC2},
        {"-trellis", {"-trellis"}, 0xC2},
        {"-baseline -trellis", {"-baseline", "-trellis", "-optimize"}, 0xC0},
        {"-baseline -trellis, standard tables", {"-baseline", "-trellis"}, 0xC0},
    };
    TempDir folder;
    // The source is progressive, so a baseline output shows that the option decided and not the
    // input.
    const std::string source = makeJpeg({.width = 80, .height = 60, .progressive = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runOn(folder, source, c.arguments);
        expectClean(run);
        EXPECT_EQ(frameMarker(run.out), c.frame);
    }
}

TEST(CjpegMod, OptimisedHuffmanTablesMakeBaselineSmaller) {
    TempDir folder;
    const std::string source = makeJpeg({.width = 160, .height = 120});
    // Baseline on both sides, with -optimize as the sole difference. In progressive mode libjpeg
    // builds its own Huffman tables anyway, so the option would have nothing to show there.
    const ToolRun standard = runOn(folder, source, {"-baseline"});
    const ToolRun optimised = runOn(folder, source, {"-baseline", "-optimize"});
    expectClean(standard);
    expectClean(optimised);
    EXPECT_LT(optimised.out.size(), standard.out.size());
}

TEST(CjpegMod, TrellisByDefaultSpendsFewerBytesForAlmostTheSamePicture) {
    TempDir folder;
    const std::string source =
        makeJpeg({.width = 320, .height = 240, .lumaHorizontal = 1, .lumaVertical = 1, .quality = 95});
    const DecodedJpeg original = DecodeJpeg(source);
    for (const std::string progression : {"-progressive", "-baseline"}) {
        SCOPED_TRACE(progression);
        const std::vector<std::string> service{progression, "-optimize", "-quality",     "67",
                                               "-sample",   "1x1",       "-quant-table", "9"};
        std::vector<std::string> withTrellis = service;
        withTrellis.push_back("-trellis");
        std::vector<std::string> withRounding = service;
        withRounding.push_back("-notrellis");
        const ToolRun rounded = runOn(folder, source, withRounding);
        const ToolRun trellis = runOn(folder, source, withTrellis);
        // Without either option the output must equal the -trellis one byte for byte, which pins
        // the default and needs the tool to be deterministic.
        EXPECT_EQ(runOn(folder, source, service).out, trellis.out);
        const DecodedJpeg roundedPicture = expectClean(rounded);
        const DecodedJpeg trellisPicture = expectClean(trellis);
        // At least five percent has to be saved: if rounding gives 20000 bytes, the trellis must
        // stay below 19000. The next check keeps that from being bought with more than 1 dB of
        // picture quality.
        EXPECT_LT(static_cast<double>(trellis.out.size()), 0.95 * static_cast<double>(rounded.out.size()));
        EXPECT_GT(psnr(original.pixels, trellisPicture.pixels), psnr(original.pixels, roundedPicture.pixels) - 1.0);
    }
}

TEST(CjpegMod, AppliesLumaSampling) {
    // sample is what the command line asks for, luma what the output must carry. Grey and CMYK
    // have no separate colour channels to thin out, so 2x2 has to leave them at 1x1.
    const struct {
        std::string_view name;
        Model model;
        std::string sample;
        std::array<int, 2> luma;
    } cases[] = {
        {"4:4:4", Model::YCbCr, "1x1", {1, 1}},         {"4:2:0", Model::YCbCr, "2x2", {2, 2}},
        {"4:2:2", Model::YCbCr, "2x1", {2, 1}},         {"4:4:0", Model::YCbCr, "1x2", {1, 2}},
        {"4:1:1", Model::YCbCr, "4x1", {4, 1}},         {"grey stays 1x1", Model::Grey, "2x2", {1, 1}},
        {"CMYK stays 1x1", Model::Cmyk, "2x2", {1, 1}},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 72x40 is not a whole number of MCUs for the wider samplings: 72 / 32 is 2.25 at 4x1 and
        // 40 / 16 is 2.5 at 2x2. The padded edges are thus part of the comparison.
        const std::string source = makeJpeg({.width = 72, .height = 40, .model = c.model});
        const DecodedJpeg original = DecodeJpeg(source);
        for (const std::string progression : {"-progressive", "-baseline"}) {
            SCOPED_TRACE(progression);
            // The trellis takes its own samples, so it must land on the same picture.
            std::array<double, 2> fidelity{};
            for (const std::string quantisation : {"-notrellis", "-trellis"}) {
                SCOPED_TRACE(quantisation);
                const DecodedJpeg output =
                    expectClean(runOn(folder, source, {progression, quantisation, "-sample", c.sample}));
                EXPECT_EQ(output.sampling[0], c.luma);
                // The factors are relative to the largest in the frame, so the chosen sampling
                // holds only if the remaining components stay at 1x1.
                for (int comp = 1; comp < output.components; ++comp) {
                    EXPECT_EQ(output.sampling[static_cast<std::size_t>(comp)], (std::array<int, 2>{1, 1}));
                }
                fidelity[quantisation == "-trellis" ? 1 : 0] = psnr(original.pixels, output.pixels);
            }
            EXPECT_GT(fidelity[1], fidelity[0] - 1.5);
        }
    }
}

TEST(CjpegMod, HigherQualityGivesLargerFiles) {
    TempDir folder;
    const std::string source = makeJpeg({.width = 200, .height = 150, .quality = 98});
    std::size_t previous = 0;
    // The qualities must stay in ascending order, since each size is compared with the one before.
    // The growth has to be strict; two equal sizes would mean that a step had no effect.
    for (const int quality : {10, 30, 50, 67, 80, 95}) {
        SCOPED_TRACE(quality);
        const ToolRun run = runOn(folder, source, {"-quality", std::to_string(quality), "-quant-table", "3"});
        expectClean(run);
        EXPECT_GT(run.out.size(), previous);
        previous = run.out.size();
    }
}

// ---- Kinds of input ------------------------------------------------------------------

TEST(CjpegMod, KeepsTheColourModelAndThePicture) {
    // stored is the colour space inside the output. Only the RGB-coded source changes, to YCbCr.
    // The Adobe fixtures go without JFIF because libjpeg takes a three-component file with a JFIF
    // segment for YCbCr, whatever the Adobe transform says.
    const struct {
        std::string_view name;
        Fixture fixture;
        int components;
        J_COLOR_SPACE stored;
    } cases[] = {
        {"grey", {.model = Model::Grey}, 1, JCS_GRAYSCALE},
        {"YCbCr 4:2:0", {.model = Model::YCbCr}, 3, JCS_YCbCr},
        {"YCbCr 4:2:2 progressive", {.lumaVertical = 1, .progressive = true}, 3, JCS_YCbCr},
        {"YCbCr 4:4:4", {.lumaHorizontal = 1, .lumaVertical = 1}, 3, JCS_YCbCr},
        {"RGB-coded (Adobe)", {.model = Model::RgbCoded, .jfif = false}, 3, JCS_YCbCr},
        {"CMYK (Adobe)", {.model = Model::Cmyk, .jfif = false}, 4, JCS_CMYK},
        {"YCCK (Adobe)", {.model = Model::Ycck, .jfif = false}, 4, JCS_YCCK},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = makeJpeg(c.fixture);
        const DecodedJpeg original = DecodeJpeg(source);
        ASSERT_TRUE(original.ok);
        for (const std::string progression : {"-progressive", "-baseline"}) {
            for (const std::string quantisation : {"-notrellis", "-trellis"}) {
                SCOPED_TRACE(progression + " " + quantisation);
                const DecodedJpeg output = expectClean(runOn(
                    folder, source, {progression, quantisation, "-quality", "90", "-sample", "1x1", "-optimize"}));
                EXPECT_EQ(output.components, c.components);
                EXPECT_EQ(output.colourSpace, c.stored);
                EXPECT_GT(psnr(original.pixels, output.pixels), 30.0);
            }
        }
    }
}

TEST(CjpegMod, KeepsTheDimensions) {
    // JPEG codes whole MCUs, so most of these sizes need padding that must not show in the result.
    // 17x33 at 2x2 takes 2 by 3 MCUs of 16x16, which is 32x48 coded samples with the true size
    // kept in the frame header.
    const struct {
        std::string_view name;
        int width;
        int height;
    } cases[] = {
        {"one pixel", 1, 1},
        {"smaller than a block", 7, 5},
        {"one block", 8, 8},
        {"partial MCUs", 17, 33},
        {"a line", 300, 1},
        {"a column", 1, 300},
        // Large enough that the scan scripts are compared on a sample of bands.
        {"2.2 megapixels", 1700, 1300},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = makeJpeg({.width = c.width, .height = c.height});
        const DecodedJpeg original = DecodeJpeg(source);
        for (const std::string sample : {"1x1", "2x2"}) {
            for (const std::string quantisation : {"-notrellis", "-trellis"}) {
                SCOPED_TRACE(sample + " " + quantisation);
                const DecodedJpeg output =
                    expectClean(runOn(folder, source, {"-sample", sample, quantisation, "-quality", "90"}));
                EXPECT_EQ(output.width, c.width);
                EXPECT_EQ(output.height, c.height);
                // In the tiny pictures a single bad sample weighs heavily: with one pixel, the
                // score rests on three values.
                EXPECT_GT(psnr(original.pixels, output.pixels), 30.0);
            }
        }
    }
}

}  // namespace

// ---- Lossless and stripped output --------------------------------------------

TEST(CjpegMod, LosslessKeepsEveryPixelInAProgressiveFile) {
    // The rows cover different models, samplings and sizes, partial MCUs at 161x97 among them, and
    // one source that is progressive from the start.
    const struct {
        std::string_view name;
        Fixture fixture;
    } cases[] = {
        {"4:2:0 baseline", {.width = 161, .height = 97}},
        {"4:4:4", {.width = 96, .height = 64, .lumaHorizontal = 1, .lumaVertical = 1}},
        {"grey", {.model = Model::Grey}},
        {"RGB-coded", {.model = Model::RgbCoded}},
        {"CMYK", {.model = Model::Cmyk}},
        {"progressive already", {.width = 120, .height = 80, .progressive = true}},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = makeJpeg(c.fixture);
        const DecodedJpeg original = DecodeJpeg(source);
        ASSERT_TRUE(original.ok);
        // Quality and the rest do not apply: the coefficients are the source's.
        const ToolRun run = runOn(folder, source, {"-lossless", "-quality", "20"});
        const DecodedJpeg output = expectClean(run);
        EXPECT_EQ(output.width, original.width);
        EXPECT_EQ(output.height, original.height);
        EXPECT_EQ(output.components, original.components);
        // No -sample is given, and the source's factors must survive, because coefficients cannot
        // be regrouped to another sampling without decoding them.
        EXPECT_EQ(output.sampling, original.sampling);
        // Exact equality is a fair demand here: the same coefficients and quantisation tables,
        // read by the same decoder, give the same samples. A PSNR limit would let a small change
        // through.
        EXPECT_TRUE(output.pixels == original.pixels);
        EXPECT_EQ(frameMarker(run.out), 0xC2);
    }
}

TEST(CjpegMod, LosslessMakesABaselinePhotoSmaller) {
    TempDir folder;
    const std::string source = testing_support::PhotoJpeg(320, 240, 92);
    const ToolRun run = runOn(folder, source, {"-lossless"});
    expectClean(run);
    // The picture data is the same on both sides, so the saving has to come from how it is coded
    // and packed.
    EXPECT_LT(run.out.size(), source.size());
}

TEST(CjpegMod, StripKeepsOnlyTheProfileTheAdobeTransformAndTheOrientation) {
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
    // Orientation 1 means upright, which is also what a viewer assumes without Exif, so that
    // segment can go altogether. Other values must survive, or the picture would appear turned.
    const struct {
        std::string_view name;
        std::string exif;
        int orientation;  // 0: no Exif segment in the output
    } cases[] = {
        {"turned", testing_support::ExifWithOrientation(6), 6},
        {"upright", testing_support::ExifWithOrientation(1), 0},
        {"thumbnail too", testing_support::ExifWithThumbnail(8, testing_support::PhotoJpeg(40, 30, 80)), 8},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture fixture{.width = 80,
                              .height = 60,
                              .jfif = false,
                              .markers = {{JPEG_APP0 + 1, c.exif}, {JPEG_APP0 + 1, xmp}, {JPEG_COM, "a comment"}},
                              .iccProfile = fakeIccProfile()};
        const std::string source = makeJpeg(fixture);
        // Stripping has to work on both paths, re-encoding and lossless. The second argument,
        // -quality or -lossless, labels the round in a failure message.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"-strip", "-quality", "67"}, std::vector<std::string>{"-strip", "-lossless"}}) {
            SCOPED_TRACE(arguments[1]);
            const ToolRun run = runOn(folder, source, arguments);
            expectClean(run);
            // The colour profile stays even when stripping, as the same pixel values would look
            // different without it.
            EXPECT_EQ(segmentsWith(run.out, 0xE2, "ICC_PROFILE"), segmentsWith(source, 0xE2, "ICC_PROFILE"));
            EXPECT_TRUE(segmentsWith(run.out, 0xE1, "http://ns.adobe.com").empty());
            EXPECT_TRUE(segmentsWith(run.out, JPEG_COM, "").empty());
            const auto exifOut = segmentsWith(run.out, 0xE1, std::string_view("Exif\0\0", 6));
            if (c.orientation == 0) {
                EXPECT_TRUE(exifOut.empty());
            } else {
                ASSERT_EQ(exifOut.size(), 1u);
                EXPECT_EQ(exifOrientation(exifOut[0]), c.orientation);
                // The smallest block that can hold the tag: 6 bytes of Exif name, 8 of TIFF
                // header, 2 of entry count, 12 for one entry and 4 for the link to the next IFD.
                // In the thumbnail row this shows that nothing is left of the picture.
                EXPECT_EQ(exifOut[0].size(), 32u);
            }
        }
    }
}
