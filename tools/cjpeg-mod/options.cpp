/*
 * Turns the argument list into a CommandLine in one pass from left to right. Each recognised
 * option writes straight into the result's Options, so a later setting replaces an earlier one:
 * -baseline -progressive ends up progressive. The first error ends the pass through refuse. The
 * value helpers return nullopt rather than a message, which leaves the wording to the loop, where
 * the option's name is known.
 */
#include "tools/cjpeg-mod/options.hpp"

#include <charconv>
#include <optional>

#include "tools/cjpeg-mod/quant_tables.hpp"

namespace cjpeg {
namespace {

// The defaults quoted here (75, 2x2, table 0) repeat the initialisers in Options, and the range
// 0..9 is fixed text while the parser takes its bound from kQuantTableCount: change them together.
constexpr std::string_view kUsage =
    "usage: cjpeg-mod [options] file.jpg > out.jpg\n"
    "Decodes a JPEG file and encodes it again, writing the new JPEG to standard output.\n"
    "The Exif segment (less its thumbnail) and the ICC profile are kept; other metadata\n"
    "is dropped.\n"
    "Damaged input (any libjpeg warning) is refused.\n"
    "\n"
    "options:\n"
    "  -quality N       quality 1..100 (default 75), scaling the base table the IJG way\n"
    "  -quant-table N   base quantisation tables 0..9 (default 0):\n"
    "                   0 JPEG Annex K, 1 flat, 2 MS-SSIM, 3 ImageMagick (Robidoux),\n"
    "                   4 PSNR-HVS-M, 5 Klein, 6 Watson, 7 Ahumada, 8 Peterson,\n"
    "                   9 ImageMagick with its luminance scaled to 90%\n"
    "  -sample HxV      luma sampling factors, H and V 1..4 with HxV at most 8\n"
    "                   (default 2x2 = 4:2:0; 1x1 = 4:4:4, 2x1 = 4:2:2);\n"
    "                   grey and CMYK images are always stored at 1x1\n"
    "  -progressive     progressive JPEG with scans chosen per image (default)\n"
    "  -baseline        sequential baseline JPEG\n"
    "  -optimize        optimised Huffman tables for -baseline\n"
    "                   (progressive output always has them)\n"
    "  -trellis         choose each block's quantised levels for the least\n"
    "                   error per bit (trellis quantisation; default)\n"
    "  -notrellis       round each coefficient on its own, as libjpeg does\n"
    "  -lossless        keep the source's DCT coefficients: only the Huffman\n"
    "                   coding is made anew, as progressive scans with optimised\n"
    "                   tables; the decoded pixels stay exactly as they were\n"
    "                   (-quality, -quant-table, -sample and -trellis do not apply)\n"
    "  -strip           keep only the ICC profile, the Adobe colour transform and\n"
    "                   the Exif orientation; drop every other segment\n"
    "  -h, -help        print this text\n"
    "\n"
    "Exit status 0 on success; otherwise a message on standard error.\n";

// The whole text must be a decimal number within [low, high].
std::optional<int> parseNumber(std::string_view text, int low, int high) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so "75x" leaves stop short of end and
    // is refused. A number too large for int sets ec, "-5" parses but falls below low, and a
    // leading space or plus sign is not accepted.
    if (ec != std::errc() || stop != end || text.empty() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

struct Sampling {
    int horizontal;
    int vertical;
};

// An interleaved MCU holds at most ten blocks, and chroma needs two of them.
std::optional<Sampling> parseSampling(std::string_view text) {
    // Only the first x splits the text: "2x2x1" leaves "2x1" as the vertical factor, which
    // parseNumber refuses.
    const auto cross = text.find_first_of("xX");
    if (cross == std::string_view::npos) return std::nullopt;
    const auto horizontal = parseNumber(text.substr(0, cross), 1, 4);
    const auto vertical = parseNumber(text.substr(cross + 1), 1, 4);
    // 4x2 gives 8 luma blocks and, with two for chroma, exactly ten; 3x3 would need 9 + 2 = 11 and
    // is refused although each factor is in range.
    if (!horizontal || !vertical || *horizontal * *vertical > 8) return std::nullopt;
    return Sampling{*horizontal, *vertical};
}

// Starts from a fresh CommandLine, so settings parsed before the error do not reach the caller.
CommandLine refuse(std::string why) {
    CommandLine line;
    line.action = CommandLine::Action::Refuse;
    line.error = std::move(why);
    return line;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> arguments) {
    CommandLine line;
    Options& options = line.options;
    bool havePath = false;
    bool onlyPaths = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // A lone "-" is too short to be an option and counts as a file name, as does an empty
        // argument. After "--" a name such as "-a.jpg" does too.
        const bool isOption = !onlyPaths && argument.size() > 1 && argument.front() == '-';
        if (!isOption) {
            if (havePath) return refuse("more than one input file: " + std::string(argument));
            options.path = std::string(argument);
            havePath = true;
            continue;
        }
        if (argument == "--") {
            onlyPaths = true;
            continue;
        }
        if (argument == "-h" || argument == "-help" || argument == "--help") {
            // Returns at once, so nothing after the help option is checked and no input file is
            // needed; an error before it has already been refused.
            line.action = CommandLine::Action::ShowUsage;
            return line;
        }
        if (argument == "-optimize") {
            options.huffman = HuffmanTables::Optimised;
            continue;
        }
        if (argument == "-trellis" || argument == "-notrellis") {
            options.quantisation = argument == "-trellis" ? Quantisation::Trellis : Quantisation::Rounded;
            continue;
        }
        // The conditional yields the field itself, not a copy, so the assignment sets whichever
        // flag was named.
        if (argument == "-lossless" || argument == "-strip") {
            (argument == "-lossless" ? options.lossless : options.strip) = true;
            continue;
        }
        if (argument == "-progressive") {
            options.progression = Progression::Progressive;
            continue;
        }
        if (argument == "-baseline") {
            options.progression = Progression::Sequential;
            continue;
        }
        const bool takesValue = argument == "-quality" || argument == "-sample" || argument == "-quant-table";
        if (!takesValue) return refuse("unknown option: " + std::string(argument));
        if (i + 1 == arguments.size()) return refuse(std::string(argument) + ": missing value");
        // The next argument is taken as the value whatever it looks like, and the loop then skips
        // it: "-quality -strip" is refused as a bad quality, and -strip is not seen as an option.
        const std::string_view value = arguments[++i];
        if (argument == "-quality") {
            const auto quality = parseNumber(value, 1, 100);
            if (!quality) return refuse("-quality: not a number from 1 to 100: " + std::string(value));
            options.quality = *quality;
        } else if (argument == "-sample") {
            const auto sampling = parseSampling(value);
            if (!sampling) return refuse("-sample: not HxV with factors 1..4 and HxV at most 8: " + std::string(value));
            options.lumaHorizontal = sampling->horizontal;
            options.lumaVertical = sampling->vertical;
        } else {
            const auto table = parseNumber(value, 0, kQuantTableCount - 1);
            if (!table)
                return refuse("-quant-table: not a table number from 0 to " + std::to_string(kQuantTableCount - 1) +
                              ": " + std::string(value));
            options.quantTable = *table;
        }
    }
    // havePath rather than an empty path decides this, since an empty argument also counts as a
    // path.
    if (!havePath) return refuse("missing input file");
    line.action = CommandLine::Action::Run;
    return line;
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view UsageText() { return kUsage; }

}  // namespace cjpeg
