#include "app/cfg/cfg.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/util/slash_path.hpp"

// Where an install keeps the tools, relative to the folder of the executable;
// the build sets it from the install layout.
#ifndef VELK_INSTALLED_TOOLS
#define VELK_INSTALLED_TOOLS "../libexec/velk"
#endif

namespace conf {
namespace {

// Go's %q for the plain texts a path holds: quotes and backslashes escaped,
// control bytes written as escapes so the banner stays on one line.
std::string Quote(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    quoted += fmt::format("\\x{:02x}", byte);
                } else {
                    quoted += c;
                }
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace

std::optional<std::string> PersistentDataFolder(const EnvironmentLookup& lookup) {
    // Relative values are ignored, as the XDG base directory rules say.
    if (const auto data = lookup("XDG_DATA_HOME"); data && data->starts_with('/'))
        return util::JoinSlashPath(*data, "velk");
    if (const auto home = lookup("HOME"); home && home->starts_with('/')) {
        return util::JoinSlashPath(*home, ".local/share/velk");
    }
    return std::nullopt;
}

std::string DefaultBinDir(const EnvironmentLookup& lookup, const std::optional<std::string>& executableFolder) {
    if (const auto gopath = lookup("GOPATH"); gopath && !gopath->empty()) return util::JoinSlashPath(*gopath, "src");
    if (executableFolder) {
        for (const std::string_view beside : {std::string_view{"tools"}, std::string_view{VELK_INSTALLED_TOOLS}}) {
            std::string folder = util::JoinSlashPath(*executableFolder, beside);
            std::error_code error;
            if (std::filesystem::is_directory(folder, error)) return folder;
        }
    }
    return "src";
}

cfg MakeDefault(const EnvironmentLookup& lookup, const std::optional<std::string>& executableFolder) {
    cfg record;
    // Never /tmp itself: a folder of our own in it, which others cannot enter.
    record.CacheDir = PersistentDataFolder(lookup).value_or(kTemporaryCacheDir);
    record.BinDir = DefaultBinDir(lookup, executableFolder);
    const auto debug = lookup("velk_debug");
    record.Debug = debug.has_value() && !debug->empty();
    return record;
}

EnvironmentLookup ProcessEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string{name}.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string{value};
    };
}

std::optional<std::string> RunningExecutableFolder() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.is_absolute()) return std::nullopt;
    return executable.parent_path().string();
}

std::string GoSyntax(const cfg& record) {
    return fmt::format("&conf.cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}", Quote(record.CacheDir), Quote(record.BinDir),
                       record.Debug);
}

}  // namespace conf
