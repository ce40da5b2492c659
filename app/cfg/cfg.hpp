#pragma once
// The one configuration record. It is made first at start-up, changed only by
// the option step, and read by every module without a lock afterwards.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace conf {

struct cfg {
    std::string CacheDir;
    std::string BinDir;
    bool Debug = false;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// The record with its defaults: CacheDir "/tmp", BinDir GOPATH joined with
// "src", Debug when velk_debug is set to anything non-empty.
cfg MakeDefault(const EnvironmentLookup& lookup);
EnvironmentLookup ProcessEnvironment();

// The record as a literal, the way the start banner prints it:
// &conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false}
std::string GoSyntax(const cfg& record);

// The process's record. Written on the main thread before serving starts only.
inline cfg Config;

}  // namespace conf
