#pragma once
// The compression engine as the service and the one-shot commands make it,
// in one place: the tool runner, the cache (an earlier layout converted, the
// tools' left-overs removed), the kept list when asked for, and the task
// manager over them, each made after the parts it uses and gone before them.
// Owns them all; blocks only while the cache is converted.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/img/compress.hpp"
#include "app/task/added_paths.hpp"
#include "app/task/cache.hpp"
#include "app/task/settings_book.hpp"
#include "app/task/task_manager.hpp"

namespace task {

struct EngineOptions {
    // Processors given to compressions: 0 is every logical processor.
    std::size_t slots = 0;
    WorkerStart start = WorkerStart::Now;
    // Compresses with the tools; Never: the engine only recalls, includes
    // and restores (its worker never starts).
    enum class Tools { Run, Never };
    Tools tools = Tools::Run;
    // The paths of the list are kept across runs, and records looked at
    // before a restore (the service).
    enum class Remember { List, Nothing };
    Remember remember = Remember::Nothing;
    // Settings for every image of this run, neither read from the cache nor
    // kept there (the command's -profile and -strip); none: the owner's
    // settings kept in the cache.
    std::optional<img::CompressionSettings> settings;
};

class Engine {
public:
    Engine(const std::string& cacheDir, const std::string& binDir, CompressionListener& listener,
           const EngineOptions& options);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    img::ToolRunner& Tools() { return tools_; }
    const task::Cache& Cache() const { return cache_; }
    // Null unless the options asked for the list to be kept.
    AddedPaths* Added() { return added_.get(); }
    SettingsBook& Settings() { return *settings_; }
    TaskManager& Manager() { return *manager_; }

private:
    img::ToolRunner tools_;
    const task::Cache cache_;
    std::unique_ptr<SettingsBook> settings_;
    std::unique_ptr<AddedPaths> added_;
    std::unique_ptr<TaskManager> manager_;
};

}  // namespace task
