#pragma once
// Results the service puts aside when it restores an image, named by the
// original's hash and the settings the result was made with (their key,
// img::SettingsKey): compressing that original again
// with the same settings soon after takes its result back instead of running
// the tools (a restore taken back on the page is instant, byte for byte). The
// compression still checks what it takes back as it checks the tools' output.
// Each is taken back once; one older than kSetAsideFor goes at the next
// setting aside. Blocks on the file system; no state.
#include <chrono>
#include <optional>
#include <string_view>

#include "app/task/cache.hpp"
#include "app/util/fd.hpp"

namespace task {

inline constexpr std::chrono::minutes kSetAsideFor{10};

// Keeps every byte of the open file, the result of original. A failure is
// logged: it costs only a tool run later.
void SetAsideResult(const Cache& cache, int result, const FileSum& original, std::string_view settingsKey);
// The result put aside for original made with these settings, opened, and
// gone from the cache; nothing when there is none.
std::optional<util::Fd> TakeBackSetAside(const Cache& cache, const FileSum& original, std::string_view settingsKey);

}  // namespace task
