#pragma once
// The one-shot command "compress [-restore] PATH...": the service's engine
// (the tool runner, the cache and a task manager made as the service makes
// it) run in this process on the images under the paths, without HTTP, until
// every image has ended or a stop signal comes; then the summary. Blocks the
// calling thread for the whole run; owns the threads it starts.
#include <span>
#include <string>
#include <string_view>

#include "app/cfg/cfg.hpp"
#include "app/img/compress.hpp"
#include "app/util/error.hpp"
#include "app/util/stop_signals.hpp"

namespace cli {

// words: what follows "compress". Returns the process's exit status (see
// ExitStatus; 2 on bad usage). The log is the caller's to set up.
// Why every compression would fail for want of a tool (the folder, the
// tools missing from it), in one line that says what to do; none when the
// tools are all there.
util::Error ToolsProblem(const img::ToolRunner& tools);

int RunCompress(const conf::cfg& config, std::span<const std::string> words, std::string_view program,
                util::StopSignals& signals);

}  // namespace cli
