#pragma once
// The registry of managed images and their compression worker. The manager's
// lock guards the maps and serialises Include, Images, Remove, Restore,
// Compress and the lookup of GetImage; it may be held while the queue's lock
// or one image's lock is taken, never the reverse. The worker and the
// compressions never take it. Include blocks on the folder walk, Restore on
// copying backups back, the worker on the compression slots.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/task/image_model.hpp"
#include "app/task/queue.hpp"
#include "app/util/error.hpp"
#include "app/util/thread_starter.hpp"

namespace task {

using ImageList = std::vector<std::shared_ptr<TaskImage>>;

// The compression slots: a bounded channel of tokens. Put waits while it is
// full, Take while it is empty.
class CompressionSlots {
public:
    explicit CompressionSlots(std::size_t capacity) : capacity_(capacity) {}
    void Put();
    void Take();

private:
    std::mutex mutex_;  // guards tokens_
    std::condition_variable changed_;
    std::size_t tokens_ = 0;
    const std::size_t capacity_;
};

enum class WorkerStart { Now, Later };

class TaskManager {
public:
    // How one image is compressed; tests replace it to control timing.
    using Compressor = std::function<util::Error(TaskImage&)>;

    // slots: the number of logical processors. startThread: how each
    // compression gets its thread (tests make it fail).
    explicit TaskManager(std::size_t slots, WorkerStart start = WorkerStart::Now,
                         Compressor compressor = DefaultCompressor(),
                         util::ThreadStarter startThread = util::StartThread);
    // Stops the worker and waits for every running compression to end.
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    ImageList Include(const std::vector<std::string>& paths);
    ImageList Images();
    void Remove(const std::vector<std::string>& identifiers);
    void Restore(const std::vector<std::string>& identifiers);
    void Compress(const std::vector<std::string>& identifiers);
    std::shared_ptr<TaskImage> GetImage(const std::string& identifier);

    // Set once at start-up, before the first image is queued.
    std::function<void(const std::shared_ptr<TaskImage>&)> OnCompressStart = [](const auto&) {};
    std::function<void(const std::shared_ptr<TaskImage>&)> OnCompressSuccess = [](const auto&) {};
    std::function<void(const std::shared_ptr<TaskImage>&, const util::Error&)> OnCompressFailed =
        [](const auto&, const auto&) {};

    // Starts the compression worker, once.
    void StartWorker();
    ImageQueue& WaitingQueue() { return waitingQueue_; }
    static Compressor DefaultCompressor();

private:
    struct FileKey {
        std::uint64_t device;
        std::uint64_t inode;
        bool operator==(const FileKey&) const = default;
    };
    struct IdentityHash {
        std::size_t operator()(const FileKey& id) const { return std::hash<std::uint64_t>{}(id.inode ^ (id.device << 32)); }
    };
    // Keys view the records' own ID and Path, which never change and live as
    // long as the records do: no second copy of every path.
    using PathMap = std::map<std::string_view, std::shared_ptr<TaskImage>, std::less<>>;
    struct Registered {
        std::shared_ptr<TaskImage> image;
        FileKey identity;
    };

    // The caller holds mutex_.
    std::shared_ptr<TaskImage> lookup(const std::string& identifier) const;
    bool has(const std::string& path) const;
    // hint: where in path2image_ the image belongs, when the caller knows and
    // has checked that its path is not registered.
    void registerImage(const std::shared_ptr<TaskImage>& image, FileKey identity,
                       std::optional<PathMap::const_iterator> hint = std::nullopt);
    void unregister(const std::shared_ptr<TaskImage>& image);

    void ForeverDoCompress();
    void doCompress(const std::shared_ptr<TaskImage>& image);
    // The compression could not have a thread: it fails, the worker goes on.
    void failUnstarted(const std::shared_ptr<TaskImage>& image);

    std::mutex mutex_;  // guards id2image_, path2image_, identities_
    ImageQueue waitingQueue_;
    std::unordered_map<std::string_view, Registered> id2image_;
    PathMap path2image_;  // ordered: Images lists by path
    std::unordered_set<FileKey, IdentityHash> identities_;  // of the registered files
    CompressionSlots parallelChan_;
    Compressor compressor_;
    util::ThreadStarter startThread_;

    std::mutex runningMutex_;  // guards running_
    std::condition_variable runningChanged_;
    std::size_t running_ = 0;
    std::thread worker_;
};

// The process's manager, made at start-up.
inline std::unique_ptr<TaskManager> Manager;

}  // namespace task
