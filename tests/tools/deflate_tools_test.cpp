// Runs the built advpng and advdef from the tools folder, as the service does,
// on PNG files that each test makes: the output decodes to the same pixels,
// keeps every chunk (advdef) or those of the picture and the owner's
// metadata (advpng), is never larger, and a
// file the tools refuse is left exactly as it was, with no temporary file.
#include <spng.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

// Named, so that the helpers stay apart from the other test files of the
// same unity unit.
namespace deflate_tools_test {
namespace {

using testing_support::PngChunk;
using testing_support::PngChunks;
using testing_support::PngPicture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToolRun;
using testing_support::WithPngChunks;
using testing_support::WriteFile;

// ---- Running the tools ----------------------------------------------------

const std::string kAdvpng = "advpng";
const std::string kAdvdef = "advdef";

// Builds argv with the full path of the tool's .exe first and starts it in the tools folder, so a
// relative path among the arguments counts from there and not from the test's own folder.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{std::string(VELK_TOOLS_DIR) + "/" + tool + ".exe"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_support::RunTool(argv, {.workingDirectory = VELK_TOOLS_DIR});
}

// The service's command line.
ToolRun runAsService(const std::string& tool, const std::string& path) { return runTool(tool, {"-z", "-3", path}); }

std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    // A directory iterator gives its entries in no set order, so the names are sorted; callers
    // compare them with a list written in the same order.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// advancecomp's report: "%12u%12u %3u%% path[ (note)]".
std::string reportLine(std::size_t before, std::size_t after, const std::string& path, const std::string& note = {}) {
    // The percentage is whole-number division, rounded down: 3000 bytes brought to 2000 give
    // 200000 / 3000 = 66. before must be above 0.
    std::string line = fmt::format("{:>12}{:>12} {:>3}% {}", before, after, after * 100 / before, path);
    if (!note.empty()) line += " (" + note + ")";
    return line + "\n";
}

// Takes the sums over the files of a run, not an average of their percentages: 1000 to 500 and
// 3000 to 2700 make 3200 of 4000, so 80%. Here a before of 0 is allowed and gives 0%.
std::string totalLine(std::size_t before, std::size_t after) {
    return fmt::format("{:>12}{:>12} {:>3}%\n", before, after, before == 0 ? 0 : after * 100 / before);
}

// ---- Chunks -----------------------------------------------------------------

std::vector<std::string> typesIn(const std::string& file) {
    // Each IDAT gives an entry of its own, so the list also shows how many chunks the image data
    // fills.
    std::vector<std::string> types;
    for (const auto& chunk : PngChunks(file)) types.push_back(chunk.type);
    return types;
}

// The file with its image data cut into IDAT chunks of at most `piece` bytes.
std::string splitImageData(const std::string& file, std::size_t piece) {
    // The IDATs of a PNG hold one zlib stream, cut at arbitrary places, so their data can be
    // joined and cut anew without being decompressed.
    std::string stream;
    for (const auto& chunk : PngChunks(file)) {
        if (chunk.type == "IDAT") stream += chunk.data;
    }
    // PngChunks leaves out the eight-byte signature, so it is copied separately.
    std::string out = file.substr(0, 8);
    bool written = false;
    for (const auto& chunk : PngChunks(file)) {
        if (chunk.type != "IDAT") {
            out += chunk.whole;
        } else if (!written) {
            // All pieces go where the first IDAT stood and later IDATs add nothing, so the data is
            // written once. A stream of 1500 bytes with piece 700 becomes chunks of 700, 700 and
            // 100. piece must be above 0, or the loop would not advance.
            for (std::size_t at = 0; at < stream.size(); at += piece) out += PngChunk("IDAT", stream.substr(at, piece));
            written = true;
        }
    }
    return out;
}

// ---- Pixels -------------------------------------------------------------------

// Every pixel as 16-bit RGBA with transparency applied, by libspng (which
// checks every CRC).
std::optional<testing_support::DecodedPng> decodePixels(const std::string& file) {
    // One common format lets two files be compared however they store the picture, even if a tool
    // changed the colour type or the bit depth.
    return testing_support::DecodePng(file, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS);
}

void expectSamePixels(const std::string& original, const std::string& result) {
    const auto before = decodePixels(original);
    const auto after = decodePixels(result);
    // An ASSERT in a helper ends the helper and not the test that called it; here it keeps the
    // lines below from reading an empty optional.
    ASSERT_TRUE(before) << "the test's own image does not decode";
    ASSERT_TRUE(after) << "the result does not decode";
    EXPECT_EQ(after->header.width, before->header.width);
    EXPECT_EQ(after->header.height, before->header.height);
    // Compared inside EXPECT_TRUE, so that a failure prints the message and not the contents of
    // two pixel buffers.
    EXPECT_TRUE(after->pixels == before->pixels) << "the pixels changed";
}

// ---- Images -------------------------------------------------------------------

// The service's PNGs are palette images from pngquant: those first, then
// every other kind the format has.
std::string paletteImage(std::uint8_t bitDepth, bool interlaced) {
    // 97 is odd, so below 8 bits a row ends inside a byte and has padding bits: 97 bits take 13
    // bytes at depth 1, and 388 bits take 49 at depth 4.
    const std::uint32_t width = 97;
    const std::uint32_t height = 61;
    const unsigned colours = 1u << bitDepth;
    PngPicture picture{.width = width,
                       .height = height,
                       .colourType = SPNG_COLOR_TYPE_INDEXED,
                       .bitDepth = bitDepth,
                       .interlaced = interlaced};
    // Depth 8 gets 200 entries rather than 256, depth 4 gets 16 and depth 1 gets 2. The first five
    // have alpha 0, 40, 80, 120 and 160 and any after them are opaque, so these palettes all need
    // transparency to survive.
    for (unsigned i = 0; i < std::min(colours, 200u); ++i) {
        picture.palette.push_back({static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(255 - i),
                                   static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i < 5 ? i * 40 : 255)});
    }
    const std::size_t rowBytes = (std::size_t{width} * bitDepth + 7) / 8;
    // With 16 or 2 entries the mask keeps the low bits. With 200 it is 199, binary 11000111, which
    // clears bits 3 to 5; the sum it is applied to is at most 50, so the 8-bit picture uses only
    // entries 0 to 7, among them the five translucent ones.
    const unsigned mask = picture.palette.size() - 1;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::vector<std::uint8_t> row(rowBytes, 0);
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned index = std::min<unsigned>((x / 3 + y / 5 + (x * y) % 7) & mask, picture.palette.size() - 1);
            // PNG packs the leftmost pixel into the highest bits. At depth 4, x = 0 gives shift 8
            // - 4 * 1 = 4 and x = 1 gives 0; at depth 1 the shifts run from 7 down to 0; at depth
            // 8 the shift is 0.
            const unsigned shift = 8 - bitDepth * (x % (8 / bitDepth) + 1);
            // Pixels that share a byte are joined with OR, which needs the row to start at zero.
            row[x * bitDepth / 8] = static_cast<std::uint8_t>(row[x * bitDepth / 8] | (index << shift));
        }
        // Rows go in from top to bottom for interlaced pictures too; the split into passes is left
        // to EncodePng.
        picture.samples.insert(picture.samples.end(), row.begin(), row.end());
    }
    return testing_support::EncodePng(picture);
}

std::string grey16Image() {
    // One pixel alone has the transparent grey 1000: x = 1, y = 0. A tool that lost the tRNS chunk
    // would change only that pixel, and decodePixels shows it because it applies transparency.
    PngPicture picture{.width = 40,
                       .height = 33,
                       .colourType = SPNG_COLOR_TYPE_GRAYSCALE,
                       .bitDepth = 16,
                       .transparent = std::array<std::uint16_t, 3>{1000, 0, 0}};
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // The largest value is 39 * 1000 + 32 * 37 = 40184, so nothing wraps at 16 bits.
            const std::uint16_t value = static_cast<std::uint16_t>(x * 1000 + y * 37);
            // Host order, as EncodePng takes 16-bit samples.
            picture.samples.push_back(static_cast<std::uint8_t>(value & 0xff));
            // High byte second, which is host order on a little-endian machine.
            picture.samples.push_back(static_cast<std::uint8_t>(value >> 8));
        }
    }
    return testing_support::EncodePng(picture);
}

std::string rgbaInterlacedImage() {
    PngPicture picture{.width = 53, .height = 29, .colourType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, .interlaced = true};
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // None of the four wraps at 8 bits: their largest values are 208, 224, 189 and 255.
            // Alpha falls from 255 in the first column to 203 in the last, so every column but the
            // first is translucent.
            for (const unsigned value : {x * 4, y * 8, (x ^ y) * 3, 255 - x}) {
                picture.samples.push_back(static_cast<std::uint8_t>(value));
            }
        }
    }
    return testing_support::EncodePng(picture);
}

struct Sample {
    // Becomes the name of the file in the temporary folder and the trace shown with a failure.
    std::string name;
    std::string bytes;
};

std::vector<Sample> sampleImages() {
    // The --strip test takes the front sample, so a new first entry would change the picture it
    // runs on.
    return {
        {"photo.png", testing_support::PhotoPng(160, 120)},
        {"palette8.png", paletteImage(8, false)},
        {"palette4-interlaced.png", paletteImage(4, true)},
        {"palette1.png", paletteImage(1, false)},
        {"grey16.png", grey16Image()},
        {"rgba-interlaced.png", rgbaInterlacedImage()},
    };
}

// The two zero bytes end the profile name and give the compression method; they are added as
// characters because a plain literal would end at the first one. The profile itself is filler.
const std::string kIccp =
    PngChunk("iCCP", std::string("Display P3") + '\0' + '\0' + testing_support::Deflate(std::string(600, 'p')));
const std::string kChrm = PngChunk("cHRM", std::string(32, '\x01'));
// The length is given because the data starts with zero bytes, at which a plain literal would end.
const std::string kGama = PngChunk("gAMA", std::string("\x00\x00\xb1\x8f", 4));
const std::string kText = PngChunk("tEXt", std::string("Comment") + '\0' + "made for a test");
// The case of the letters carries meaning in PNG: the small p marks the chunk as ancillary, so a
// reader may skip it, and the small r marks it as private.
const std::string kPrivate = PngChunk("prVt", "private ancillary data");
// The owner's metadata, on either side of the image data.
const std::string kTime = PngChunk("tIME", std::string("\x07\xea\x0c\x13\x10\x2a\x05", 7));
// 30 counts the keyword with its zero (12), two zero bytes for uncompressed text (2), the language
// (3) and the translated keyword (13). A wrong count would shift the text into these fields.
const std::string kInternationalText =
    PngChunk("iTXt", std::string("Description\0\0\0en\0Beschreibung\0", 30) + "a harbour at dusk");
// The first zero ends the keyword and the second is the compression method, so 12 bytes stand
// before the deflated text.
const std::string kCompressedText =
    PngChunk("zTXt", std::string("parameters\0\0", 12) + testing_support::Deflate("steps: 30, seed: 1234"));
const std::string kExif = PngChunk("eXIf", std::string("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"
                                                       "\0\0\0\0",
                                                       26));

// A PNG as a camera or an editor writes it: colour chunks, its time and text,
// the image data in many small IDATs, text and Exif after them.
std::string richFile(const std::string& image, std::size_t idatBytes = 700) {
    // The first group goes before the image data and the second after it, so a run shows whether
    // chunks stay on their side. A smaller idatBytes means more chunks at 12 bytes of overhead
    // each: a stream of 7000 bytes takes 10 IDATs at 700 but 70 at 100, which is 720 bytes more.
    return WithPngChunks(splitImageData(image, idatBytes), kIccp + kTime + kChrm + kInternationalText + kGama,
                         kText + kCompressedText + kPrivate + kExif);
}

// ---- The tools at work ----------------------------------------------------------

// The chunks of a PNG whole, its IDATs as one entry "IDAT".
std::vector<std::string> chunksWithImageDataAsOne(const std::string& file) {
    std::vector<std::string> chunks;
    for (const auto& chunk : PngChunks(file)) {
        // The marker "IDAT" can't be mistaken for a chunk, as a whole chunk has at least 12 bytes.
        // Only neighbouring IDATs merge; one that came after another chunk would add a second
        // marker and make a comparison fail.
        if (chunk.type != "IDAT") {
            chunks.push_back(chunk.whole);
        } else if (chunks.empty() || chunks.back() != "IDAT") {
            chunks.push_back("IDAT");
        }
    }
    return chunks;
}

// Runs tool as the service does on a camera-like copy of sample and checks
// what every run must give: success in silence, a smaller file with the same
// pixels, the report, nothing left beside it. The file before and after.
struct Recompressed {
    std::string before;
    std::string after;
};
// Returns the contents and not a path, so callers can compare chunks without the folder. The
// checks are EXPECT because gtest's ASSERT works only in functions that return void.
Recompressed recompressRichCopy(const std::string& tool, const Sample& sample) {
    const TempDir dir;
    const std::string path = dir / sample.name;
    Recompressed file{.before = richFile(sample.bytes), .after = {}};
    WriteFile(path, file.before);

    const ToolRun run = runAsService(tool, path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    file.after = ReadFile(path);
    // Joining the 700-byte IDATs saves 12 bytes for each chunk that goes, on top of what better
    // compression gains.
    EXPECT_LT(file.after.size(), file.before.size());
    // With a single file, the report line and the total carry the same numbers.
    EXPECT_EQ(run.out, reportLine(file.before.size(), file.after.size(), path) +
                           totalLine(file.before.size(), file.after.size()));
    expectSamePixels(file.before, file.after);
    // The folder held only this file, so a leftover would appear as a second name.
    EXPECT_EQ(entriesOf(dir.Path()), std::vector<std::string>{sample.name});
    return file;
}

TEST(DeflateTools, AdvdefKeepsEveryOtherChunkAndTheSamePixels) {
    for (const auto& sample : sampleImages()) {
        SCOPED_TRACE(sample.name);
        const Recompressed file = recompressRichCopy(kAdvdef, sample);
        // The same chunks, byte for byte and in order, with the IDATs as one.
        EXPECT_EQ(chunksWithImageDataAsOne(file.after), chunksWithImageDataAsOne(file.before));
    }
}

TEST(DeflateTools, AdvpngKeepsTheImageChunksTheOwnersMetadataAndTheSamePixels) {
    // What is not listed must go, which for richFile's output means iCCP, cHRM, gAMA and prVt.
    // IDAT and IEND are absent here because they are added to expected separately.
    const std::vector<std::string> keptTypes{"IHDR", "PLTE", "tRNS", "tEXt", "zTXt", "iTXt", "tIME", "eXIf"};
    for (const auto& sample : sampleImages()) {
        SCOPED_TRACE(sample.name);
        const Recompressed file = recompressRichCopy(kAdvpng, sample);
        // Byte for byte, in order, each on its side of the image data.
        std::vector<std::string> expected;
        for (const auto& chunk : PngChunks(file.before)) {
            const bool kept = std::find(keptTypes.begin(), keptTypes.end(), chunk.type) != keptTypes.end();
            if (kept) expected.push_back(chunk.whole);
            // back() has an entry by now, since IHDR comes first and is kept. Looking at it turns
            // a run of IDATs into one marker, as chunksWithImageDataAsOne does for the result.
            if (chunk.type == "IDAT" && expected.back() != "IDAT") expected.push_back("IDAT");
        }
        // IEND carries no data, so one built anew has the same bytes as the file's own.
        expected.push_back(PngChunk("IEND"));
        EXPECT_EQ(chunksWithImageDataAsOne(file.after), expected);
    }
}

TEST(DeflateTools, StripDropsTheOwnersMetadataAndKeepsTheColourChunks) {
    const std::vector<std::string> dropped{"tEXt", "zTXt", "iTXt", "tIME", "eXIf"};
    // Held in a local because sample refers into it; taking front() of the temporary would leave a
    // dangling reference.
    const auto samples = sampleImages();
    const Sample& sample = samples.front();
    for (const std::string& tool : {kAdvpng, kAdvdef}) {
        SCOPED_TRACE(tool);
        const TempDir dir;
        const std::string path = dir / sample.name;
        const std::string before = richFile(sample.bytes);
        WriteFile(path, before);
        const ToolRun run = runTool(tool, {"-z", "-3", "-q", "--strip", path});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string after = ReadFile(path);
        expectSamePixels(before, after);
        std::vector<std::string> types;
        for (const auto& chunk : PngChunks(after)) types.push_back(chunk.type);
        for (const std::string& type : dropped) {
            EXPECT_EQ(std::count(types.begin(), types.end(), type), 0) << type;
        }
        // advdef keeps the colour chunks (advpng drops them unstripped too).
        const bool keepsColour = tool == kAdvdef;
        // Exactly one, so a chunk written twice fails as well as a lost one.
        EXPECT_EQ(std::count(types.begin(), types.end(), "iCCP"), keepsColour ? 1 : 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "gAMA"), keepsColour ? 1 : 0);
    }
}

TEST(DeflateTools, AFileThatCannotShrinkStaysAsItWas) {
    for (const std::string& tool : {kAdvpng, kAdvdef}) {
        SCOPED_TRACE(tool);
        const TempDir dir;
        const std::string path = dir / "once.png";
        // Both tools keep tEXt, so the chunk is still there for the second run and does not make
        // the file shrink again.
        WriteFile(path, WithPngChunks(testing_support::PhotoPng(64, 48), kText, {}));
        ASSERT_EQ(runAsService(tool, path).status, 0);
        // Once done, the same tool has nothing left to take away.
        const std::string done = ReadFile(path);
        struct stat before {};
        // The inode is kept for the check below: a new file renamed into place would have the same
        // name and could have the same contents, but another inode.
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        const ToolRun again = runAsService(tool, path);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(ReadFile(path), done);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        // Both sizes are those of the kept file, hence 100%. The search ends after "(Bigger ", so
        // the rest of the note and the total line stay unchecked.
        EXPECT_NE(again.out.find(fmt::format("{:>12}{:>12} 100% {} (Bigger ", done.size(), done.size(), path)),
                  std::string::npos)
            << again.out;
        EXPECT_EQ(entriesOf(dir.Path()), std::vector<std::string>{"once.png"});
    }
}

TEST(DeflateTools, KeepsThePermissionBits) {
    for (const std::string& tool : {kAdvpng, kAdvdef}) {
        SCOPED_TRACE(tool);
        const TempDir dir;
        const std::string path = dir / "modes.png";
        const std::string original = testing_support::PhotoPng(64, 48);
        WriteFile(path, original);
        // 0640 differs from the 0644 and 0600 that new files commonly get, so a replacement made
        // without copying the mode would show.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        const ToolRun run = runAsService(tool, path);
        ASSERT_EQ(run.status, 0) << run.err;
        // Shows that the file was really rewritten; an untouched file would keep its mode and
        // prove nothing.
        EXPECT_LT(ReadFile(path).size(), original.size());
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits,
        // which must be clear.
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
}

TEST(DeflateTools, SeveralFilesAndTheOtherLevels) {
    const TempDir dir;
    const std::string first = dir / "first.png";
    const std::string second = dir / "second.png";
    // Both files are written afresh for each level, or the later levels would start from output
    // that is already recompressed.
    for (const char* level : {"-1", "-2", "-4", "--shrink-extra"}) {
        SCOPED_TRACE(level);
        // Small IDATs: joined, they save more than a fast level may lose.
        const std::string one = richFile(paletteImage(8, false), 100);
        const std::string two = richFile(testing_support::PhotoPng(80, 60));
        WriteFile(first, one);
        WriteFile(second, two);
        const ToolRun run = runTool(kAdvdef, {"--recompress", level, first, second});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::size_t oneAfter = ReadFile(first).size();
        const std::size_t twoAfter = ReadFile(second).size();
        EXPECT_LT(twoAfter, two.size());
        // The report lines come in the order of the arguments, followed by one total made from the
        // summed sizes.
        EXPECT_EQ(run.out, reportLine(one.size(), oneAfter, first) + reportLine(two.size(), twoAfter, second) +
                               totalLine(one.size() + two.size(), oneAfter + twoAfter));
        expectSamePixels(one, ReadFile(first));
        expectSamePixels(two, ReadFile(second));
    }
    // Quiet: nothing printed.
    WriteFile(first, richFile(paletteImage(8, false)));
    // Short options may share one dash, the level among them: -z3q stands for -z -3 -q.
    const ToolRun quiet = runTool(kAdvpng, {"-z3q", first});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

// ---- Refusals -------------------------------------------------------------------

struct Refusal {
    std::string name;
    std::string bytes;
    std::string saying;  // part of the message on stderr
};

std::string withBadCrc(const std::string& file) {
    std::string bad = file;
    const auto chunks = PngChunks(file);
    // The last data byte of the first IDAT, whose CRC then no longer fits.
    std::size_t offset = 8;
    for (const auto& chunk : chunks) {
        if (chunk.type == "IDAT") {
            // A whole chunk ends with four CRC bytes, so its last data byte is the fifth from the
            // end. With 100 data bytes whole has 112: length and type at 0 to 7, data at 8 to 107,
            // CRC at 108 to 111, and 112 - 5 = 107. Flipping one bit leaves every length as it
            // was.
            bad[offset + chunk.whole.size() - 5] ^= 0x20;
            break;
        }
        // Keeps offset at the start of the next chunk, counted from the first byte of the file
        // with the signature included.
        offset += chunk.whole.size();
    }
    return bad;
}

// Valid chunks around image data that is no zlib stream.
std::string withGarbageImageData(const std::string& file) {
    std::string out = file.substr(0, 8);
    for (const auto& chunk : PngChunks(file)) {
        // PngChunk builds the chunk around the filler, so its CRC fits and the refusal has to come
        // from decompression. The data keeps its length.
        out += chunk.type == "IDAT" ? PngChunk("IDAT", std::string(chunk.data.size(), '\x5a')) : chunk.whole;
    }
    return out;
}

std::vector<Refusal> refusedFiles() {
    const std::string photo = testing_support::PhotoPng(64, 48, kText);
    // The image data of a smaller picture under the header of a larger one.
    const std::string small = testing_support::PhotoPng(64, 24);
    // 33 bytes are the signature (8) and the whole IHDR chunk (12 + 13), which promises 48 rows.
    // The IDATs taken from small are intact and have the same width, but hold only 24 rows, so the
    // data ends halfway down the picture.
    std::string shortData = photo.substr(0, 33);
    for (const auto& chunk : PngChunks(small)) {
        if (chunk.type == "IDAT" || chunk.type == "IEND") shortData += chunk.whole;
    }
    // The messages tell the causes apart: a file that begins as a PNG and stops early is
    // truncated, while an empty one is not a PNG at all. The 12 bytes cut for no-iend.png are the
    // whole IEND chunk, so the image data is complete and the file must still be refused. The JPEG
    // shows that the contents decide and not the extension.
    return {
        {"truncated.png", photo.substr(0, photo.size() / 2), "truncated"},
        {"no-iend.png", photo.substr(0, photo.size() - 12), "truncated"},
        {"photo.jpg.png", testing_support::PhotoJpeg(64, 48, 90), "not a PNG"},
        {"empty.png", "", "not a PNG"},
        {"bad-crc.png", withBadCrc(photo), "CRC"},
        {"garbage.png", withGarbageImageData(photo), "corrupt"},
        {"short-data.png", shortData, "corrupt"},
    };
}

void expectRefused(const std::string& tool, const std::vector<std::string>& arguments, const TempDir& dir,
                   const std::string& path, const std::string& original, const std::string& saying) {
    // path must be the one file in dir and hold original. It need not be among the arguments,
    // which lets the same checks cover a missing file or a folder.
    const ToolRun run = runTool(tool, arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(saying), std::string::npos) << run.err;
    // The first newline must be the last character. An empty message would pass this line, since
    // size() - 1 then wraps to npos, but it fails the search for saying above.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFile(path), original) << "the file was changed";
    EXPECT_EQ(entriesOf(dir.Path()), std::vector<std::string>{std::filesystem::path(path).filename()});
}

TEST(DeflateTools, RefusesWhatIsNotAWholePngAndLeavesIt) {
    for (const std::string& tool : {kAdvpng, kAdvdef}) {
        for (const auto& refused : refusedFiles()) {
            SCOPED_TRACE(tool + " " + refused.name);
            // A new folder for each case, since expectRefused accepts only one file in it.
            const TempDir dir;
            const std::string path = dir / refused.name;
            WriteFile(path, refused.bytes);
            expectRefused(tool, {"-z", "-3", path}, dir, path, refused.bytes, refused.saying);
        }
    }
}

TEST(DeflateTools, RefusesAMissingFileAndBadCommandLines) {
    for (const std::string& tool : {kAdvpng, kAdvdef}) {
        SCOPED_TRACE(tool);
        const TempDir dir;
        const std::string path = dir / "good.png";
        const std::string original = richFile(testing_support::PhotoPng(64, 48));
        WriteFile(path, original);
        // One good file serves all the calls, since each must leave it unchanged. In this first
        // one it is a bystander: the folder must still hold good.png alone, so missing.png must
        // not be created.
        expectRefused(tool, {"-z", "-3", dir / "missing.png"}, dir, path, original, "doesn't exist");
        expectRefused(tool, {"-z", "-3", "-x", path}, dir, path, original, "Unknown option `x'");
        // The levels end at 4, so a 5 is reported as an unknown option and not as a bad level.
        expectRefused(tool, {"-z", "-5", path}, dir, path, original, "Unknown option `5'");
        expectRefused(tool, {"-z", "--force", path}, dir, path, original, "Unknown option `--force'");
        // A level alone is no command, and below, the same command given twice is refused as well.
        expectRefused(tool, {"-3", path}, dir, path, original, "No command specified");
        expectRefused(tool, {"-z", "-z", path}, dir, path, original, "Too many commands");
        expectRefused(tool, {"-z", "-3", dir.Path().string()}, dir, path, original, "not a regular file");
    }
}

TEST(DeflateTools, StopsAtTheFirstFileItRefuses) {
    const TempDir dir;
    const std::string good = dir / "a.png";
    const std::string bad = dir / "b.png";
    const std::string after = dir / "c.png";
    const std::string image = richFile(testing_support::PhotoPng(64, 48));
    WriteFile(good, image);
    WriteFile(bad, "not a png");
    WriteFile(after, image);
    // Files are handled in the order given: a.png is finished before b.png is refused, and c.png
    // is never reached. The work done on a.png stays.
    const ToolRun run = runTool(kAdvdef, {"-z", "-3", good, bad, after});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("b.png: not a PNG"), std::string::npos) << run.err;
    EXPECT_LT(ReadFile(good).size(), image.size());
    EXPECT_EQ(ReadFile(after), image);
    // An exact match, so a stopped run prints neither a line for b.png nor a total.
    EXPECT_EQ(run.out, reportLine(image.size(), ReadFile(good).size(), good));
    EXPECT_EQ(entriesOf(dir.Path()), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
}

TEST(DeflateTools, AdvpngRefusesACriticalChunkItDoesNotKnowAndAdvdefKeepsIt) {
    // The capital C marks a chunk that a reader must understand to show the picture. advpng gives
    // up on it, while advdef carries it over as it is.
    const std::string original = WithPngChunks(testing_support::PhotoPng(64, 48), PngChunk("CrIt", "must be read"), {});
    const TempDir dir;
    const std::string path = dir / "critical.png";
    WriteFile(path, original);
    // Also proves that the file is unchanged, so advdef can start from the same one below.
    expectRefused(kAdvpng, {"-z", "-3", path}, dir, path, original, "CrIt");

    const ToolRun run = runAsService(kAdvdef, path);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto types = typesIn(ReadFile(path));
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "CrIt", "IDAT", "IEND"}));
}

TEST(DeflateTools, HelpAndVersion) {
    for (const std::string& tool : {kAdvpng, kAdvdef}) {
        SCOPED_TRACE(tool);
        const ToolRun help = runTool(tool, {"--help"});
        EXPECT_EQ(help.status, 0);
        // The usage names the tool without the .exe that runTool adds.
        EXPECT_NE(help.out.find("Usage: " + tool + " -z"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        // A bare call counts as a request for help and not as an error.
        const ToolRun bare = runTool(tool, {});
        EXPECT_EQ(bare.status, 0);
        EXPECT_EQ(bare.out, help.out);
        const ToolRun version = runTool(tool, {"-V"});
        EXPECT_EQ(version.status, 0);
        EXPECT_NE(version.out.find(std::string(tool) + " " + VELK_VERSION), std::string::npos) << version.out;
    }
}

}  // namespace
}  // namespace deflate_tools_test
