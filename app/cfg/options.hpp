#pragma once
// The command-line options. Parsing is pure: it returns the options or the text
// to print before the process ends with status 2; start-up acts on it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/cfg/cfg.hpp"

namespace conf {

struct Options {
    std::int64_t port = 8080;
    std::string binDir;
    std::string cacheDir;
    std::string host = "127.0.0.1";
    // Origins of front ends, besides the service's own page, that may drive it.
    std::vector<std::string> allowOrigins;
    // -settle DURATION: how long an arrived image must stay unchanged.
    std::optional<std::chrono::milliseconds> settle;
    bool version = false;
    // -h or -help: the help text, then status 0; nothing after it is read.
    bool help = false;
    // What follows the options: empty for the service, else a command and its arguments.
    std::vector<std::string> words;
};

// A bad option: the problem and the usage list.
struct OptionsRefused {
    std::string message;
};

// Options take one or two leading dashes, the value as the next argument or
// after "=" (a yes/no option takes no next argument, only "=true" or "=false");
// parsing stops at the first argument that is not an option or at "--", and
// the arguments from there on are the words.
std::variant<Options, OptionsRefused> ParseOptions(std::span<const std::string_view> arguments,
                                                   std::string_view program);

// The options, each with its usage text (and default), two lines each.
std::string OptionList();

// A non-empty binDir or cacheDir, and a settle time given, replace the record's
// member. A relative folder is taken from workingFolder, the folder velk was
// started in: the tools run elsewhere, so the record holds it whole.
void ApplyOptions(cfg& record, const Options& options, std::string_view workingFolder);

}  // namespace conf
