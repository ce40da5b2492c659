/*
 * Turns the command-line arguments into an Options value or a Failure holding a code and a
 * message, and supplies the help text. ParseOptions walks the arguments once, left to right, and
 * returns at the first one it cannot accept. Options that carry a value go through matchesOption
 * and then valueOf, which shares the loop's index so that a value in the next argument is consumed
 * with its option. Whether the required paths are present is checked only after the walk, so
 * arguments may come in any order.
 */
#include "tools/pngquant-mod/options.hpp"

#include <charconv>

#include <fmt/format.h>

namespace pngquant_mod {

namespace {

Failure invalid(std::string message) { return Failure{kInvalidArgument, std::move(message)}; }

// The whole text must be one number: from_chars stops at the first character it cannot use, so
// "80x" fails the end check, while empty text and int overflow set ec.
std::optional<int> parsePercent(std::string_view text) {
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > 100) return std::nullopt;
    return value;
}

// "--name=value" gives value; "--name" takes the next argument.
std::optional<std::string_view> valueOf(std::string_view argument, std::string_view name,
                                        std::span<const std::string_view> arguments, std::size_t& index) {
    if (argument == name) {
        if (index + 1 >= arguments.size()) return std::nullopt;
        return arguments[++index];
    }
    // Relies on the caller having matched the name already, so a '=' sits at name.size();
    // "--quality=" gives an empty value, not nullopt.
    return argument.substr(name.size() + 1);
}

// "--name" alone or "--name=..."; not "--names".
bool matchesOption(std::string_view argument, std::string_view name) {
    return argument == name ||
           (argument.starts_with(name) && argument.size() > name.size() && argument[name.size()] == '=');
}

}  // namespace

Result<Quality> ParseQuality(std::string_view text) {
    // Splits at the first dash: "65-80" gives 65 and 80, "-5-80" has an empty minimum and is
    // refused, and "50--3" is refused because its maximum reads as -3.
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return invalid(fmt::format("invalid quality '{}': use MIN-MAX", text));
    const auto minimum = parsePercent(text.substr(0, dash));
    const auto maximum = parsePercent(text.substr(dash + 1));
    if (!minimum || !maximum || *minimum > *maximum) {
        return invalid(fmt::format("invalid quality '{}': use MIN-MAX, numbers in 0-100, MIN <= MAX", text));
    }
    return Quality{*minimum, *maximum};
}

Result<Options> ParseOptions(std::span<const std::string_view> arguments) {
    Options options;
    bool outputGiven = false;
    bool optionsEnded = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        // A lone "-" counts as the input path, as does anything after "--", even when it starts
        // with a dash.
        const bool isOption = !optionsEnded && argument.size() > 1 && argument.front() == '-';
        if (!isOption) {
            if (!options.input.empty()) {
                return invalid(fmt::format("unexpected argument '{}': only one input file", argument));
            }
            options.input = std::string(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            // The walk goes on after this, so a bad argument later still fails despite the help
            // request.
            options.help = true;
        } else if (argument == "-f" || argument == "--force") {
            options.overwrite = Overwrite::kAllow;
        } else if (matchesOption(argument, "--output") || argument == "-o") {
            // The short form matches only as exactly "-o", so its path is the next argument, even
            // one like "-f"; "-oout.png" ends up as an unknown option.
            const auto value = valueOf(argument, argument == "-o" ? "-o" : "--output", arguments, index);
            if (!value || value->empty()) return Failure{kMissingArgument, "--output: no path given"};
            options.output = std::string(*value);
            outputGiven = true;
        } else if (matchesOption(argument, "--quality")) {
            const auto value = valueOf(argument, "--quality", arguments, index);
            if (!value) return Failure{kMissingArgument, "--quality: no range given"};
            auto quality = ParseQuality(*value);
            if (!quality.Ok()) return quality.Error();
            options.quality = quality.Value();
        } else {
            return invalid(fmt::format("unknown option '{}'", argument));
        }
    }
    // Must precede the checks below, or "--help" alone would fail for lack of an input.
    if (options.help) return options;
    if (options.input.empty()) return Failure{kMissingArgument, "no input file given"};
    if (!outputGiven) return Failure{kMissingArgument, "no --output given"};
    return options;
}

// The option spellings here are separate from the literals ParseOptions compares, so change both
// together.
std::string Usage() {
    return "usage: pngquant-mod INPUT.png --output=OUTPUT.png [--quality=MIN-MAX] [-f]\n"
           "\n"
           "Reduces INPUT.png to at most 256 colours and writes an indexed PNG to\n"
           "OUTPUT.png, keeping the input's sRGB, gAMA, cHRM and iCCP chunks. An input\n"
           "of at most 256 colours keeps its exact pixels unless quantising makes it smaller.\n"
           "\n"
           "  --output=PATH      where to write (may be INPUT.png itself)\n"
           "  --quality=MIN-MAX  0-100; fail with exit 99 below MIN, use fewer colours below MAX\n"
           "  -f, --force        overwrite OUTPUT.png when it exists\n"
           "  -h, --help         print this text\n"
           "\n"
           "Exit status: 0 success, 1 missing argument, 2 cannot read input, 4 invalid\n"
           "argument, 15 output exists without -f, 16 cannot write output, 25 not a PNG\n"
           "or cannot decode, 99 quality below MIN.\n";
}

}  // namespace pngquant_mod
