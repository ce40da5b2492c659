/*
 * Turns command-line arguments into Options and builds the help text. ParseOptions goes through
 * the arguments once, left to right, and feeds letters to apply; long options are first mapped to
 * their letter by letterOf, so both spellings behave alike. The first error ends the parse. Which
 * command was meant is settled after the loop, since -z may stand anywhere.
 */
#include "tools/png-deflate/options.hpp"

#include <fmt/format.h>

namespace png_deflate {

namespace {

util::Error unknownOption(std::string_view option) { return util::Error(fmt::format("Unknown option `{}'", option)); }

// A one-letter option (or the letter its long spelling stands for), applied to
// options; an error when it is not one of ours, or -z comes twice as advancecomp
// also refuses.
util::Error apply(char letter, Options& options, bool& recompress) {
    // An empty Error means success. Later options overwrite earlier ones, so -1 -4 ends at kInsane
    // and the last of -h and -V wins; only a second -z is refused.
    switch (letter) {
        case 'z':
            if (recompress) return util::Error("Too many commands");
            recompress = true;
            return {};
        case '1': options.effort = Effort::kFast; return {};
        case '2': options.effort = Effort::kNormal; return {};
        case '3': options.effort = Effort::kExtra; return {};
        case '4': options.effort = Effort::kInsane; return {};
        case 'q': options.quiet = true; return {};
        case 'S': options.strip = true; return {};
        case 'h': options.command = Command::kHelp; return {};
        case 'V': options.command = Command::kVersion; return {};
        // The view points at the parameter, which lives until the message has been formatted.
        default: return unknownOption(std::string_view(&letter, 1));
    }
}

// The letter a long option stands for; '\0' when there is none.
char letterOf(std::string_view name) {
    struct LongOption {
        std::string_view name;
        char letter;
    };
    static constexpr LongOption kLongOptions[] = {
        {"recompress", 'z'},   {"shrink-fast", '1'},   {"shrink-normal", '2'},
        {"shrink-extra", '3'}, {"shrink-insane", '4'}, {"quiet", 'q'},
        {"help", 'h'},         {"version", 'V'},       {"strip", 'S'},
    };
    for (const auto& option : kLongOptions) {
        // Whole names only: a shortened form such as --quie finds nothing.
        if (option.name == name) return option.letter;
    }
    return '\0';
}

}  // namespace

util::Result<Options> ParseOptions(std::span<const std::string_view> arguments) {
    Options options;
    // No arguments at all is not an error: the default Options come back, whereas files without -z
    // are refused below.
    if (arguments.empty()) return options;
    bool recompress = false;
    bool optionsEnded = false;
    for (const std::string_view argument : arguments) {
        // The size test also keeps front() off an empty argument. A lone - counts as a file, and
        // so does everything after the first --.
        if (optionsEnded || argument.size() < 2 || argument.front() != '-') {
            options.files.emplace_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument.starts_with("--")) {
            const char letter = letterOf(argument.substr(2));
            if (letter == '\0') return unknownOption(argument);
            if (util::Error error = apply(letter, options, recompress)) return error;
        } else {
            // Letters may share a dash: -z3q is z, then 3, then q.
            for (const char letter : argument.substr(1)) {
                if (util::Error error = apply(letter, options, recompress)) return error;
            }
        }
    }
    // Help and version win over everything else, as in advancecomp.
    if (options.command == Command::kHelp || options.command == Command::kVersion) return options;
    // An empty file list is not refused here: -z alone gives Options with no files.
    if (!recompress) return util::Error("No command specified");
    options.command = Command::kRecompress;
    return options;
}

// Only the exact name advpng gets the sentence on dropped chunks. The text is a format string, so
// a literal brace in it would have to be doubled.
std::string Usage(std::string_view program) {
    return fmt::format(
        "Usage: {} -z [-1|-2|-3|-4] [-q] FILES...\n"
        "\n"
        "Recompresses the image data of each PNG file in place with libdeflate,\n"
        "keeping the filtered rows as they are. A file is replaced only when the\n"
        "result is smaller.{}\n"
        "\n"
        "  -z, --recompress      recompress the files\n"
        "  -1, --shrink-fast     compress fast\n"
        "  -2, --shrink-normal   compress normal (the default)\n"
        "  -3, --shrink-extra    compress extra\n"
        "  -4, --shrink-insane   compress extreme\n"
        "  -q, --quiet           print no report\n"
        "  -S, --strip           drop the text chunks (tEXt, zTXt, iTXt), tIME and\n"
        "                        eXIf; the colour chunks stay\n"
        "  -h, --help            print this text\n"
        "  -V, --version         print the version\n"
        "\n"
        "Exit status: 0 success (also when a file could not be made smaller),\n"
        "1 a bad command line or a file that is missing, not a PNG or corrupt;\n"
        "the files after it are left as they are.\n",
        program,
        program == "advpng" ? " Only the IHDR, PLTE, tRNS, IDAT and IEND chunks are kept."
                            : " Every chunk other than IDAT is kept as it is.");
}

}  // namespace png_deflate
