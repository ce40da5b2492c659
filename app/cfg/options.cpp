/*
 * Turns the arguments of the command line into an Options record, or into a refusal text that ends
 * with the usage list. One table of options drives both the parser and the usage text: a name is
 * looked up there, its kind decides how the value is read, and the value lands in the matching
 * field. Parsing keeps no state between calls and reads neither the environment nor the disk.
 * Folding the parsed options into a configuration record is a separate step, in which an option
 * that was not given leaves the record's value alone.
 */
#include "app/cfg/options.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "app/cfg/duration.hpp"

namespace conf {
namespace {

// The kind picks the reader of the value and the type word in the usage list; YesNo alone may
// stand without a value.
enum class OptionKind { Integer, Text, YesNo, Duration };

// defaultText is only printed. The defaults in force are the initialisers in Options and cfg, so a
// changed default has to be edited in both places.
struct OptionDefinition {
    std::string_view name;
    OptionKind kind;
    std::string_view usage;
    std::string_view defaultText;  // shown in the usage list when not empty
};

// Sorted by name, the order of the usage list.
constexpr OptionDefinition kOptions[] = {
    {"allowOrigin", OptionKind::Text,
     "let a front end served from this origin (scheme://host[:port]) drive the service; may be repeated", ""},
    {"binDir", OptionKind::Text, "dir for image processing executables", ""},
    {"cacheDir", OptionKind::Text,
     "dir for image backup and thumbnails (default $XDG_DATA_HOME/velk, else $HOME/.local/share/velk)", ""},
    {"host", OptionKind::Text, "address to listen on", "\"127.0.0.1\""},
    {"port", OptionKind::Integer, "server port", "8080"},
    {"settle", OptionKind::Duration,
     "how long an image that arrived in a watched folder must keep its size and time before it is taken "
     "(\"500ms\", \"2s\", \"1m\")",
     "2s"},
    {"version", OptionKind::YesNo, "print the version and exit", ""},
};

// YesNo shares the "string" result only to complete the switch: OptionList prints those options
// without a type word.
std::string_view KindName(OptionKind kind) {
    switch (kind) {
        case OptionKind::Integer: return "int";
        case OptionKind::Duration: return "duration";
        case OptionKind::Text:
        case OptionKind::YesNo: break;
    }
    return "string";
}

}  // namespace

std::string OptionList() {
    std::string usage;
    for (const auto& option : kOptions) {
        if (option.kind == OptionKind::YesNo) {
            usage += fmt::format("  -{}\n    \t{}", option.name, option.usage);
        } else {
            usage += fmt::format("  -{} {}\n    \t{}", option.name, KindName(option.kind), option.usage);
        }
        // The default is printed as it stands, which is why the host's carries its own quotes.
        if (!option.defaultText.empty()) usage += fmt::format(" (default {})", option.defaultText);
        usage += '\n';
    }
    return usage;
}

namespace {

std::string Usage(std::string_view program) { return fmt::format("Usage of {}:\n{}", program, OptionList()); }

// The result points into the constant table, so it stays valid for the whole run; null means no
// option has exactly this name, case included.
const OptionDefinition* FindOption(std::string_view name) {
    for (const auto& option : kOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// Integers as Go's flag package reads them: optional sign, then decimal, or
// 0x / 0o / 0b / leading-0 octal.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size checks keep a bare prefix from being removed: "0x" falls through to the leading-0
    // branch, leaves "x" to be read as octal, and is refused. A single "0" stays decimal, and
    // "010" gives 8.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
        base = 8;
        text.remove_prefix(2);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Read as unsigned so that the magnitude of INT64_MIN fits. from_chars takes no sign for an
    // unsigned type, so "--5" is refused once its first sign has been removed.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // The end check refuses trailing characters, as in "80x"; ec also reports a number beyond 64
    // bits.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        // INT64_MIN is returned by name because its magnitude, one more than INT64_MAX, does not
        // fit the signed type that would have to be negated.
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Yes/no values as Go's flag package reads them.
std::optional<bool> ParseYesNo(std::string_view text) {
    for (const std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) return true;
    }
    for (const std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

// scheme://host[:port] as a browser sends it in Origin: a scheme, a host, no
// path, no user, nothing that would end a header line.
bool IsOrigin(std::string_view text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return false;
    const std::string_view scheme = text.substr(0, schemeEnd);
    if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
        std::string_view::npos) {
        return false;
    }
    const std::string_view authority = text.substr(schemeEnd + 3);
    if (authority.empty()) return false;
    for (const char c : authority) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#') {
            return false;
        }
    }
    return true;
}

OptionsRefused Refuse(std::string_view problem, std::string_view program) {
    return OptionsRefused{fmt::format("{}\n{}", problem, Usage(program))};
}

}  // namespace

// The first bad option ends the parse, and what was read before it is dropped. A repeated option
// replaces its earlier value, except allowOrigin, which collects them. Texts are copied into
// Options, so the arguments need not outlive the result.
std::variant<Options, OptionsRefused> ParseOptions(std::span<const std::string_view> arguments,
                                                   std::string_view program) {
    Options options;
    // Declared outside the loop because the words begin where it stops.
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // An empty argument and a lone "-" are words, not options.
        if (argument.size() < 2 || argument.front() != '-') break;
        std::size_t dashes = 1;
        if (argument[1] == '-') {
            dashes = 2;
            if (argument.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string_view name = argument.substr(dashes);
        // Refuses forms such as "---port" and "-=5".
        if (name.empty() || name.front() == '-' || name.front() == '=') {
            return Refuse(fmt::format("bad flag syntax: {}", argument), program);
        }
        std::optional<std::string_view> value;
        // Only the first "=" splits, so "-cacheDir=/a=b" gives "/a=b". "-host=" gives a value that
        // is present but empty, and so does not take the next argument.
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionDefinition* option = FindOption(name);
        if (option == nullptr) {
            // Reached only for names the table lacks. A bad option earlier on the line has already
            // been refused by now.
            if (name == "h" || name == "help") {
                options.help = true;
                return options;
            }
            return Refuse(fmt::format("flag provided but not defined: -{}", name), program);
        }
        if (option->kind == OptionKind::YesNo) {
            // No value means true. In "-version false" the option is therefore true, and "false"
            // becomes the first word.
            const auto yes = value ? ParseYesNo(*value) : std::optional<bool>{true};
            if (!yes) {
                return Refuse(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name), program);
            }
            // The table has one YesNo, one Integer and one Duration option, so their branches
            // store the value without testing the name. A second option of such a kind needs a
            // name test there.
            options.version = *yes;
            continue;
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                return Refuse(fmt::format("flag needs an argument: -{}", name), program);
            }
            // The next argument is taken whatever it looks like: "-host -port" sets the host to
            // "-port".
            value = arguments[++i];
        }
        if (option->kind == OptionKind::Integer) {
            const auto number = ParseInteger(*value);
            if (!number) {
                return Refuse(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name), program);
            }
            options.port = *number;
        } else if (option->kind == OptionKind::Duration) {
            const auto duration = ParseDuration(*value);
            if (!duration) {
                return Refuse(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name), program);
            }
            options.settle = *duration;
        } else if (name == "allowOrigin") {
            if (!IsOrigin(*value)) {
                return Refuse(fmt::format("invalid value \"{}\" for flag -allowOrigin: not an origin "
                                          "(scheme://host[:port])",
                                          *value),
                              program);
            }
            options.allowOrigins.emplace_back(*value);
        } else if (name == "binDir") {
            options.binDir = *value;
        } else if (name == "cacheDir") {
            options.cacheDir = *value;
        } else {
            // Host is the one Text option left. A new Text option without its own branch would
            // overwrite the host.
            options.host = *value;
        }
    }
    options.words.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    return options;
}

namespace {

// The folder must not be empty, since front() is read; ApplyOptions checks that first. "cache"
// started from "/srv" becomes "/srv/cache", and ".." parts are left as they are.
std::string FromWorkingFolder(const std::string& folder, std::string_view workingFolder) {
    if (folder.front() == '/' || workingFolder.empty()) return folder;
    std::string whole(workingFolder);
    if (whole.back() != '/') whole.push_back('/');
    return whole + folder;
}

}  // namespace

// An empty folder text counts as not given, so "-cacheDir=" keeps the default. The settle time is
// an optional instead, so "-settle 0" does replace the default with no wait.
void ApplyOptions(cfg& record, const Options& options, std::string_view workingFolder) {
    if (!options.binDir.empty()) record.BinDir = FromWorkingFolder(options.binDir, workingFolder);
    if (!options.cacheDir.empty()) record.CacheDir = FromWorkingFolder(options.cacheDir, workingFolder);
    if (options.settle) record.Settle = *options.settle;
}

}  // namespace conf
