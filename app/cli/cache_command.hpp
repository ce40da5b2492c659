#pragma once
// The one-shot commands about the cache itself: "cache [-prune]" tells what
// the cache folder holds (and with -prune removes what no record needs), and
// "forget PATH..." keeps the compressed images under the paths as they are
// and lets their originals go. Both block the calling thread until done and
// return the process's exit status (2 on bad usage, 1 when something failed).
#include <span>
#include <string>
#include <string_view>

#include "app/cfg/cfg.hpp"

namespace cli {

// words: what follows "cache".
int RunCache(const conf::cfg& config, std::span<const std::string> words, std::string_view program);
// words: what follows "forget".
int RunForget(const conf::cfg& config, std::span<const std::string> words, std::string_view program);

}  // namespace cli
