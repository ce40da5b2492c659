#pragma once
// The command "watch PATH...": the service's engine and its folder watcher
// run in this process without HTTP, the folders watched for this run only
// (the service's list of watched folders is neither read nor changed), until
// a stop signal comes. Blocks the calling thread for the whole run; owns the
// threads it starts.
#include <span>
#include <string>
#include <string_view>

#include "app/cfg/cfg.hpp"
#include "app/util/stop_signals.hpp"

namespace cli {

// words: what follows "watch". Returns the process's exit status: 0 once a
// stop signal ended it, 1 when watching could not start, 2 on bad usage or
// a path refused. The log is the caller's to set up.
int RunWatch(const conf::cfg& config, std::span<const std::string> words, std::string_view program,
             util::StopSignals& signals);

}  // namespace cli
