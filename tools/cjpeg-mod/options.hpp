#pragma once
// The command line of cjpeg-mod: the settings it accepts and the usage text.
// Parsing never prints or exits; main decides what to do with the outcome.
#include <span>
#include <string>
#include <string_view>

namespace cjpeg {

enum class Progression { Progressive, Sequential };
enum class HuffmanTables { Standard, Optimised };
// How DCT coefficients become levels: each rounded on its own, or each
// block's levels chosen together for the fewest bits at the least error.
enum class Quantisation { Rounded, Trellis };

struct Options {
    Progression progression = Progression::Progressive;
    HuffmanTables huffman = HuffmanTables::Standard;
    Quantisation quantisation = Quantisation::Trellis;
    int quality = 75;
    // Luma sampling factors; chroma is always stored at 1x1.
    int lumaHorizontal = 2;
    int lumaVertical = 2;
    int quantTable = 0;
    // The source's DCT coefficients as they are, only their Huffman coding
    // and scans made anew (progressive, optimised tables): the same pixels.
    bool lossless = false;
    // Keeps only the ICC profile, the Adobe colour transform and the Exif
    // orientation (as an Exif segment of its own); every other segment goes.
    bool strip = false;
    std::string path;
};

struct CommandLine {
    enum class Action { Run, ShowUsage, Refuse };
    Action action = Action::Refuse;
    Options options;
    // Why the command line was refused.
    std::string error;
};

// arguments: the command line without the program name.
CommandLine ParseCommandLine(std::span<const std::string_view> arguments);

std::string_view UsageText();

}  // namespace cjpeg
