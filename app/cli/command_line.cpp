#include "app/cli/command_line.hpp"

#include <string_view>

#include <fmt/format.h>

namespace cli {
namespace {

std::string Usage(std::string_view program) {
    return fmt::format(
        "Usage: {0} [options] compress [-restore] [-profile lossless|balanced|smaller] [-strip] PATH...\n"
        "  Compresses the PNG and JPEG images in the files and folders given, in place,\n"
        "  keeping each original in the cache folder; with -restore, puts the originals back.\n"
        "  -profile: lossless (the same pixels), balanced (the default) or smaller (lower\n"
        "  quality); -strip drops the metadata but the colour profile and orientation.\n"
        "  Without them, the settings chosen on the page hold.\n"
        "  The options before \"compress\" are the service's (-cacheDir, -binDir); see {0} -help.\n"
        "  Exit status: 0 when every image ended compressed or no smaller (restored or with\n"
        "  nothing to restore), 1 when any failed or a path is missing, 2 on bad usage,\n"
        "  128 + the signal when stopped by one.\n"
        "Also: {0} forget PATH... (keep compressed images as they are, their originals let go)\n"
        "  and {0} cache [-prune] (what the cache holds; -prune removes what no record needs).\n",
        program);
}

CommandRefused Refuse(std::string_view problem, std::string_view program) {
    return CommandRefused{fmt::format("{}\n{}", problem, Usage(program))};
}

}  // namespace

std::variant<CompressRequest, CommandRefused> ParseCompressWords(std::span<const std::string> words,
                                                                 std::string_view program) {
    CompressRequest request;
    bool flagsEnded = false;
    bool profileNext = false;
    for (const std::string& word : words) {
        if (profileNext) {
            profileNext = false;
            request.profile = img::ProfileNamed(word);
            if (!request.profile) {
                return Refuse(
                    fmt::format("invalid value \"{}\" for flag -profile: lossless, balanced or smaller", word),
                    program);
            }
            continue;
        }
        if (flagsEnded || word.size() < 2 || word.front() != '-') {
            request.paths.push_back(word);
            continue;
        }
        if (word == "--") {
            flagsEnded = true;
            continue;
        }
        const std::string_view name = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
        if (name == "restore") {
            request.mode = Mode::Restore;
        } else if (name == "strip") {
            request.strip = true;
        } else if (name == "profile") {
            profileNext = true;
        } else if (name.starts_with("profile=")) {
            const std::string_view value = name.substr(8);
            request.profile = img::ProfileNamed(value);
            if (!request.profile) {
                return Refuse(
                    fmt::format("invalid value \"{}\" for flag -profile: lossless, balanced or smaller", value),
                    program);
            }
        } else if (name == "h" || name == "help") {
            return CommandRefused{Usage(program)};
        } else {
            return Refuse(fmt::format("flag provided but not defined: -{}", name), program);
        }
    }
    if (profileNext) return Refuse("flag needs an argument: -profile", program);
    if (request.paths.empty()) return Refuse("compress: no path given", program);
    return request;
}

std::optional<img::CompressionSettings> CompressRequest::Settings() const {
    if (!profile && !strip) return std::nullopt;
    return img::CompressionSettings{profile.value_or(img::Profile::Balanced), !strip};
}

}  // namespace cli
