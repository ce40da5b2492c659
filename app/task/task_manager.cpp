#include "app/task/task_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/task/file_replace.hpp"
#include "app/util/failure.hpp"
#include "app/util/files.hpp"
#include "app/util/log.hpp"

namespace task {
namespace {

const util::Logger& TaskLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

// The log's line for how a compression ended (a result's size is told
// where it is looked at).
void LogEnd(const TaskImage& image, const CompressionReport& report) {
    switch (report.outcome) {
        case Outcome::Failed:
            TaskLog().Info("compress !!! {} {} ({})", image.Path, report.detail.Text(), ReasonCode(report.reason));
            return;
        case Outcome::FileFailed:
            TaskLog().Info("compress !!! {} {}", image.Path, report.detail.Text());
            return;
        case Outcome::AlreadyCompressed:
            TaskLog().Info("compress === {} {}", image.Path, "already compressed");
            return;
        case Outcome::NotSmaller:
            TaskLog().Info("compress !!! {} {}", image.Path, "COMPRESS_LARGER");
            return;
        case Outcome::Compressed:
        case Outcome::NotDone:
        case Outcome::Restored:
        case Outcome::NothingToRestore:
            return;
    }
}

std::vector<std::string_view> PathsOf(const ImageList& images) {
    std::vector<std::string_view> paths;
    paths.reserve(images.size());
    for (const auto& image : images) paths.emplace_back(image->Path);
    return paths;
}

}  // namespace

TaskManager::Compressor CompressWith(const Cache& cache, const img::ToolRunner& tools) {
    return [&cache, &tools](TaskImage& image) { return image.Compress(cache, tools); };
}

TaskManager::Recaller RecallFrom(const Cache& cache) {
    return [&cache](const std::string& path, std::int64_t size) { return cache.RecallFile(path, size); };
}

TaskManager::TaskManager(std::size_t slots, CompressionListener& listener, Compressor compressor, WorkerStart start,
                         util::WorkThreads::Admission admitThread, Recaller recall, AddedPaths* remembered,
                         const Cache* cache, std::chrono::milliseconds workerIdle)
    : listener_(listener),
      compressor_(std::move(compressor)),
      recall_(std::move(recall)),
      remembered_(remembered),
      cache_(cache),
      makesWorkers_(start == WorkerStart::Now),
      mostWorkers_((slots == 0 ? 1 : slots) + 1),
      admitThread_(std::move(admitThread)),
      workerIdle_(workerIdle) {}

void TaskManager::wantWorker() {
    ImageList stranded;
    {
        const util::MutexLock lock(workersMutex_);
        // Asked again under the lock: a worker that gave up waiting and has
        // not left yet takes the image itself (compressUntilIdle).
        if (!makesWorkers_ || stopping_ || workers_.Live() >= mostWorkers_ || !waitingQueue_.Unserved()) return;
        if (workers_.Start(
                "velk-compress", [this] { util::RunOrDie([this] { compressUntilIdle(); }); }, admitThread_)) {
            short_ = false;
            return;
        }
        if (!std::exchange(short_, true)) {
            TaskLog().Warning("a compression worker could not be started; {} running", workers_.Live());
        }
        // Fewer compressions at once, but the images wait for the workers there are.
        if (workers_.Live() > 0) return;
        // None would ever take them: better a failure the owner sees and can
        // ask again than images that wait for good.
        while (auto image = waitingQueue_.PopToCompress()) stranded.push_back(std::move(image));
    }
    const Compressor noThread = [](TaskImage&) {
        return FailedBecause(FailureReason::NoThread, util::Error("no thread could be started for the compression"));
    };
    for (const auto& image : stranded) doCompress(image, noThread);
}

void TaskManager::Stop() {
    std::vector<std::jthread> workers;
    {
        const util::MutexLock lock(workersMutex_);
        stopping_ = true;
        workers = workers_.TakeAll();
    }
    waitingQueue_.Interrupt();
    for (auto& worker : workers) worker.join();
}

TaskManager::~TaskManager() { Stop(); }

std::shared_ptr<TaskImage> TaskManager::lookup(std::string_view identifier) const {
    if (const auto byId = id2image_.find(identifier); byId != id2image_.end()) return byId->second.image;
    if (const auto byPath = path2image_.find(identifier); byPath != path2image_.end()) return byPath->second;
    return nullptr;
}

bool TaskManager::has(const std::string& path) const { return path2image_.contains(path); }

void TaskManager::registerImage(const std::shared_ptr<TaskImage>& image, FileKey identity,
                                std::optional<PathMap::const_iterator> hint, bool queue) {
    // With a hint the caller has just seen that the path is not there.
    if (!hint && has(image->Path)) return;
    id2image_.emplace(image->ID, Registered{image, identity});
    path2image_.emplace_hint(hint.value_or(path2image_.end()), image->Path, image);
    identities_.insert_or_assign(identity, image);
    if (queue) waitingQueue_.Append(image);
}

void TaskManager::unregister(const std::shared_ptr<TaskImage>& image) {
    if (!has(image->Path)) return;
    path2image_.erase(image->Path);
    if (const auto registered = id2image_.find(image->ID); registered != id2image_.end()) {
        if (const auto held = identities_.find(registered->second.identity);
            held != identities_.end() && held->second == image) {
            identities_.erase(held);
        }
        id2image_.erase(registered);
    }
    waitingQueue_.Remove(image);
}

bool TaskManager::manages(const FileKey& identity) {
    const auto held = identities_.find(identity);
    if (held == identities_.end()) return false;
    const std::shared_ptr<TaskImage> image = held->second;
    struct stat now{};
    const bool statted = ::stat(image->Path.c_str(), &now) == 0;
    const FileKey current{static_cast<std::uint64_t>(now.st_dev), static_cast<std::uint64_t>(now.st_ino)};
    if (statted && current == identity) return true;
    identities_.erase(held);
    const auto registered = id2image_.find(image->ID);
    if (statted && registered != id2image_.end() && !identities_.contains(current)) {
        registered->second.identity = current;
        identities_.emplace(current, image);
    }
    return false;
}

ImageList TaskManager::Include(const std::vector<std::string>& paths, const std::stop_token& stop,
                               std::vector<util::WalkProblem>* problems) {
    // The walk, the links' targets and the hashing of files that may be
    // results run without the manager's lock: a large folder holds up no
    // other request. The same walk finds what compressions of a process that
    // has ended left in these folders.
    util::ImageSearch search = util::SearchImages(paths, &IsStaleWorkingCopy, stop);
    if (problems != nullptr) *problems = std::move(search.problems);
    // Part of a walk would be an arbitrary part of the images.
    if (stop.stop_requested()) return {};
    for (const auto& leftover : search.picked) ::unlink(leftover.c_str());
    const auto& found = search.images;

    struct Candidate {
        const std::string* path;
        FileKey identity;
        std::int64_t size;
        bool link;
        std::optional<RecalledCompression> recalled;
    };
    std::vector<Candidate> candidates;
    {
        const std::scoped_lock lock(mutex_);
        // Both the search's result and the registry are in path order: walk
        // them side by side instead of looking every path up.
        auto cursor = path2image_.cbegin();
        for (const auto& [path, info] : found) {
            while (cursor != path2image_.cend() && cursor->first < path) ++cursor;
            if (cursor != path2image_.cend() && cursor->first == path) continue;
            candidates.push_back(Candidate{&path, FileKey{info.device, info.inode}, info.size, info.isSymlink, {}});
        }
    }
    for (auto& candidate : candidates) {
        if (candidate.link) {
            // A link stands for the file it names: that file is what gets compressed.
            struct stat target{};
            if (::stat(candidate.path->c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
                candidate.path = nullptr;
                continue;
            }
            candidate.identity = {static_cast<std::uint64_t>(target.st_dev), static_cast<std::uint64_t>(target.st_ino)};
            candidate.size = static_cast<std::int64_t>(target.st_size);
        }
        // A result of ours, its original kept: compressing it again would
        // only make it worse.
        if (recall_) candidate.recalled = recall_(*candidate.path, candidate.size);
    }

    ImageList added;
    ImageList toQueue;
    {
        const std::scoped_lock lock(mutex_);
        id2image_.reserve(id2image_.size() + candidates.size());
        identities_.reserve(identities_.size() + candidates.size());
        auto cursor = path2image_.cbegin();
        for (const auto& candidate : candidates) {
            if (candidate.path == nullptr) continue;
            const std::string& path = *candidate.path;
            // Registered by another include meanwhile.
            while (cursor != path2image_.cend() && cursor->first < path) ++cursor;
            if (cursor != path2image_.cend() && cursor->first == path) continue;
            // One file, one record: another path to a managed file is skipped.
            if (manages(candidate.identity)) continue;
            const RegisteredFile registered{candidate.link ? PathKind::Link : PathKind::File, candidate.identity.device,
                                            candidate.identity.inode};
            if (candidate.recalled) {
                auto image = NewCompressedTaskImage(path, *candidate.recalled, candidate.size, registered);
                registerImage(image, candidate.identity, cursor, false);
                noteResult(image, candidate.recalled->result.hash);
                added.push_back(std::move(image));
                continue;
            }
            auto image = NewTaskImage(path, candidate.size, registered);
            // Its owner restored it in an earlier run: it comes back as it is.
            const bool restored = remembered_ != nullptr && remembered_->Restored(path);
            registerImage(image, candidate.identity, cursor, false);
            if (!restored) toQueue.push_back(image);
            added.push_back(std::move(image));
        }
        // Queued once all are registered: compressions that start (and fail
        // at once, without tools) while 100,000 records are made would slow
        // the making to a crawl.
        for (const auto& image : toQueue) waitingQueue_.Append(image);
        // Told with the lock still held, so that a remove that comes after
        // is told after it too.
        if (!added.empty()) {
            if (remembered_ != nullptr) remembered_->Add(PathsOf(added));
            listener_.OnImagesAdded(added);
        }
    }
    // Kept on disk before the caller hears of it, without the lock: other
    // requests' changes meanwhile go out in the same write.
    if (!added.empty()) flushRemembered();
    return added;
}

void TaskManager::flushRemembered() {
    if (remembered_ == nullptr) return;
    // Told in the log by the writer; the list in memory is right regardless.
    (void)remembered_->Flush();
}

ImageList TaskManager::Images() {
    const std::scoped_lock lock(mutex_);
    ImageList images;
    images.reserve(path2image_.size());
    for (const auto& [path, image] : path2image_) images.push_back(image);
    return images;
}

void TaskManager::Remove(const util::TextList& identifiers, bool forget) {
    ImageList forgotten;
    {
        const std::scoped_lock lock(mutex_);
        ImageList removed;
        std::vector<std::string_view> unmatched;
        for (const std::string_view identifier : identifiers) {
            if (auto image = lookup(identifier)) {
                unregister(image);
                if (forget && image->IsCompressed() && !image->OriginalLetGo()) forgotten.push_back(image);
                removed.push_back(std::move(image));
            } else {
                unmatched.push_back(identifier);
            }
        }
        if (remembered_ != nullptr) {
            std::vector<std::string_view> paths = PathsOf(removed);
            paths.insert(paths.end(), unmatched.begin(), unmatched.end());
            remembered_->Remove(paths);
        }
        if (!removed.empty()) listener_.OnImagesRemoved(removed);
    }
    flushRemembered();
    // Out of the list first, then its original let go, each under its own
    // lock only, as a restore is.
    Released released;
    for (const auto& image : forgotten) {
        if (util::Error refusal = image->KeepCompressed(&released)) {
            TaskLog().Info("forget !!! {} {}", image->Path, refusal.Text());
        }
    }
    (void)LetGo(released);
}

std::vector<RestoreOutcome> TaskManager::Restore(const util::TextList& identifiers) {
    ImageList images;
    {
        const std::scoped_lock lock(mutex_);
        for (const std::string_view identifier : identifiers) {
            auto image = lookup(identifier);
            if (!image) continue;
            waitingQueue_.Remove(image);
            images.push_back(std::move(image));
        }
    }
    // Each restore waits for its image's lock, which a compression or a reply
    // may hold for long: never with the manager's lock held, so that the rest
    // of the service goes on meanwhile.
    std::vector<RestoreOutcome> outcomes;
    outcomes.reserve(images.size());
    ImageList restored;
    ImageList refused;
    Released released;
    for (auto& image : images) {
        util::Error refusal = cache_ != nullptr ? image->Restore(*cache_, &released) : image->Restore(&released);
        if (refusal) TaskLog().Info("restore !!! {} {}", image->Path, refusal.Text());
        (refusal ? refused : restored).push_back(image);
        outcomes.push_back(RestoreOutcome{std::move(image), std::move(refusal)});
    }
    if (!restored.empty()) {
        if (remembered_ != nullptr) remembered_->MarkRestored(PathsOf(restored), true);
        listener_.OnImagesRestored(restored);
        flushRemembered();
    }
    // A refused image may have been waiting: it is not any more.
    if (!refused.empty()) listener_.OnImagesChanged(refused);
    // One look at the records for all of them.
    (void)LetGo(released);
    return outcomes;
}

std::vector<RestoreOutcome> TaskManager::KeepCompressed(const util::TextList& identifiers) {
    ImageList images;
    {
        const std::scoped_lock lock(mutex_);
        for (const std::string_view identifier : identifiers) {
            if (auto image = lookup(identifier)) images.push_back(std::move(image));
        }
    }
    std::vector<RestoreOutcome> outcomes;
    outcomes.reserve(images.size());
    Released released;
    ImageList kept;
    for (auto& image : images) {
        util::Error refusal = image->KeepCompressed(&released);
        if (refusal) TaskLog().Info("forget !!! {} {}", image->Path, refusal.Text());
        if (!refusal) kept.push_back(image);
        outcomes.push_back(RestoreOutcome{std::move(image), std::move(refusal)});
    }
    // Every page shows them kept compressed, their Restore gone.
    if (!kept.empty()) listener_.OnImagesChanged(kept);
    (void)LetGo(released);
    return outcomes;
}

void TaskManager::Compress(const util::TextList& identifiers) {
    {
        const std::scoped_lock lock(mutex_);
        ImageList queued;
        for (const std::string_view identifier : identifiers) {
            if (auto image = lookup(identifier)) {
                waitingQueue_.Append(image);
                queued.push_back(std::move(image));
            }
        }
        if (queued.empty()) return;
        if (remembered_ != nullptr) remembered_->MarkRestored(PathsOf(queued), false);
        listener_.OnImagesChanged(queued);
    }
    flushRemembered();
}

std::shared_ptr<TaskImage> TaskManager::GetImage(const std::string& identifier) {
    const std::scoped_lock lock(mutex_);
    return lookup(identifier);
}

void TaskManager::noteResult(const std::shared_ptr<TaskImage>& image, std::string hash) {
    if (hash.empty()) return;
    const std::scoped_lock lock(resultsMutex_);
    const auto [first, last] = byResult_.equal_range(hash);
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second.lock() == image) return;
    }
    byResult_.emplace(std::move(hash), image);
}

void TaskManager::NoteResult(const std::shared_ptr<TaskImage>& image) {
    std::string hash;
    {
        const util::MutexLock lock(image->Lock());
        hash = image->ResultHash();
    }
    noteResult(image, std::move(hash));
}

ImageList TaskManager::ImagesConcerned(const std::string& resultHash, const std::vector<std::string>& paths) {
    ImageList images;
    const std::scoped_lock lock(mutex_);
    for (const auto& path : paths) {
        if (const auto found = path2image_.find(path); found != path2image_.end()) images.push_back(found->second);
    }
    const std::scoped_lock results(resultsMutex_);
    const auto [first, last] = byResult_.equal_range(resultHash);
    for (auto entry = first; entry != last;) {
        std::shared_ptr<TaskImage> image = entry->second.lock();
        // Gone from the registry: nothing to follow any more.
        if (!image || !id2image_.contains(image->ID) || id2image_.at(image->ID).image != image) {
            entry = byResult_.erase(entry);
            continue;
        }
        if (std::find(images.begin(), images.end(), image) == images.end()) images.push_back(std::move(image));
        ++entry;
    }
    return images;
}

void TaskManager::ChangedElsewhere(const ImageList& images) {
    if (images.empty()) return;
    for (const auto& image : images) NoteResult(image);
    {
        const std::scoped_lock lock(mutex_);
        tellChangedElsewhere(images);
    }
    flushRemembered();
}

void TaskManager::tellChangedElsewhere(const ImageList& images) {
    // Told with the lock held, in order with the removes: an image taken
    // off the list meanwhile is not told of again.
    ImageList registered;
    std::vector<std::string_view> compressed;
    std::vector<std::string_view> originals;
    for (const auto& image : images) {
        if (const auto found = id2image_.find(image->ID); found != id2image_.end() && found->second.image == image) {
            registered.push_back(image);
            // Restored or changed by its owner elsewhere, it comes back after
            // a restart as it is, as after a restore here.
            if (image->IsCompressed()) {
                compressed.emplace_back(image->Path);
            } else if (image->State() == ImageState::Idle) {
                originals.emplace_back(image->Path);
            }
        }
    }
    if (registered.empty()) return;
    if (remembered_ != nullptr) {
        remembered_->MarkRestored(compressed, false);
        remembered_->MarkRestored(originals, true);
    }
    listener_.OnImagesChanged(registered);
}

void TaskManager::compressUntilIdle() {
    // One image at a time on each worker, at most slots + 1 workers: at most
    // slots + 1 compressions run at once, and an image waits in the queue
    // until a worker is free. WaitPopFor counts the image as compressing
    // before it stops waiting, so that the image list never shows it as
    // neither.
    for (;;) {
        while (auto image = waitingQueue_.WaitPopFor(workerIdle_)) doCompress(image, compressor_);
        const util::MutexLock lock(workersMutex_);
        // An image queued as this worker gave up found no worker waiting,
        // and maybe no room for a new one with this one still counted.
        if (!stopping_ && waitingQueue_.Unserved()) continue;
        workers_.Ended(std::this_thread::get_id());
        return;
    }
}

void TaskManager::doCompress(const std::shared_ptr<TaskImage>& image, const Compressor& compressor) {
    TaskLog().Info("compress ... {}", image->Path);
    listener_.OnCompressStart(image);
    CompressionReport report = compressor(*image);
    if (report.outcome == Outcome::Compressed) {
        const std::string compressed = image->CompressedImagePath();
        struct stat status{};
        if (::stat(compressed.c_str(), &status) != 0) {
            report = {Outcome::FileFailed, FailureReason::Missing, {report.sizes.before, report.sizes.before},
                      util::Error::FromErrno("stat", compressed, errno)};
        } else {
            TaskLog().Info("compress >>> {} {}", image->Path, status.st_size);
        }
    }
    LogEnd(*image, report);
    if (report.Succeeded()) NoteResult(image);
    image->NoteCompressionEnds(report);
    listener_.OnCompressEnd(image, report);
}

}  // namespace task
