#pragma once
// The configuration record. Start-up makes it first, applies the options to
// it, and hands each part the values it needs; nothing reads it afterwards.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace conf {

struct cfg {
    std::string CacheDir;
    std::string BinDir;
    bool Debug = false;
    // How long an image that arrived in a watched folder must stay unchanged
    // before it is taken.
    std::chrono::milliseconds Settle{2000};
};

// Looks up one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// Where backups outlive a reboot: $XDG_DATA_HOME/velk when XDG_DATA_HOME is an
// absolute path, else $HOME/.local/share/velk; nullopt when neither is set.
std::optional<std::string> PersistentDataFolder(const EnvironmentLookup& lookup);

// The tools folder when no option names one: GOPATH joined with "src" when
// GOPATH is set; else the folder that came with the executable, found beside it
// (EXE_DIR/tools in a build tree, EXE_DIR/../libexec/velk installed, so that a
// moved install still works); else "src". executableFolder: nullopt when unknown.
std::string DefaultBinDir(const EnvironmentLookup& lookup, const std::optional<std::string>& executableFolder);

// The cache folder when there is no persistent data folder: it may not
// outlive a reboot.
inline constexpr const char* kTemporaryCacheDir = "/tmp/velk";

// The record with its defaults: CacheDir the persistent data folder (else
// kTemporaryCacheDir), BinDir as above, Debug when velk_debug is set to anything non-empty.
cfg MakeDefault(const EnvironmentLookup& lookup, const std::optional<std::string>& executableFolder);
EnvironmentLookup ProcessEnvironment();
// The folder of the running program's file; nullopt when the system cannot say.
std::optional<std::string> RunningExecutableFolder();

// The record as a literal, the way the start banner prints it:
// &conf.cfg{CacheDir:"/tmp/velk", BinDir:"src", Debug:false}
std::string GoSyntax(const cfg& record);

}  // namespace conf
