#include "app/task/engine.hpp"

#include <algorithm>
#include <thread>

#include "app/task/cache_conversion.hpp"
#include "app/task/content_store.hpp"

namespace task {
namespace {

std::size_t SlotsFor(const EngineOptions& options) {
    if (options.slots > 0) return options.slots;
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Engine::Engine(const std::string& cacheDir, const std::string& binDir, CompressionListener& listener,
               const EngineOptions& options)
    : tools_(binDir), cache_(cacheDir) {
    // Before any image is looked at: originals of an earlier layout are kept
    // by their content, and what the tools of a run cut short left goes.
    (void)ConvertOldCache(ContentStore(cache_));
    RemoveStaleWork(cache_);
    settings_ =
        options.settings ? std::make_unique<SettingsBook>(*options.settings) : std::make_unique<SettingsBook>(&cache_);
    if (options.remember == EngineOptions::Remember::List) added_ = std::make_unique<AddedPaths>(cache_);
    TaskManager::Compressor compressor;
    if (options.tools == EngineOptions::Tools::Run) compressor = CompressWith(cache_, tools_, settings_.get());
    const bool remembers = options.remember == EngineOptions::Remember::List;
    manager_ = std::make_unique<TaskManager>(SlotsFor(options), listener, std::move(compressor), options.start,
                                             util::WorkThreads::Admission{}, RecallFrom(cache_), added_.get(),
                                             remembers ? &cache_ : nullptr);
    manager_->NeverInclude(cache_);
}

}  // namespace task
