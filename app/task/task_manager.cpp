#include "app/task/task_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "app/task/cache_names.hpp"
#include "app/task/content_store.hpp"
#include "app/task/file_replace.hpp"
#include "app/task/keep_job.hpp"
#include "app/task/settings_book.hpp"
#include "app/util/failure.hpp"
#include "app/util/grep_images.hpp"
#include "app/util/log.hpp"

namespace task {
namespace {

const util::Logger& TaskLog() {
    static const util::Logger logger("TaskImage");
    return logger;
}

// A folder in the cache, or one of its thumbnails (the only files there
// named as images): a status call for each path named, and the full
// resolution of the path only for those.
bool InsideCache(const Cache& cache, const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    if (!S_ISDIR(status.st_mode) && !cache_names::ThumbnailHashOf(path.substr(path.find_last_of('/') + 1))) {
        return false;
    }
    return cache.StandingOf(path) == Cache::Standing::Inside;
}

// The log's line for how a compression ended (a result's size is told
// where it is looked at).
void LogEnd(const TaskImage& image, const CompressionReport& report) {
    switch (report.outcome) {
        case Outcome::Failed:
            TaskLog().Info("compress !!! {} {} ({})", image.Path, report.detail.Text(), ReasonCode(report.reason));
            return;
        case Outcome::FileFailed: TaskLog().Info("compress !!! {} {}", image.Path, report.detail.Text()); return;
        case Outcome::AlreadyCompressed: TaskLog().Info("compress === {} {}", image.Path, "already compressed"); return;
        case Outcome::NotSmaller: TaskLog().Info("compress !!! {} {}", image.Path, "COMPRESS_LARGER"); return;
        case Outcome::Compressed:
        case Outcome::NotDone:
        case Outcome::Restored:
        case Outcome::NothingToRestore: return;
    }
}

// Two lists in path order, and no path in both, as one.
std::shared_ptr<const ImageList> MergeByPath(const ImageList& first, const ImageList& second) {
    auto merged = std::make_shared<ImageList>();
    merged->reserve(first.size() + second.size());
    std::merge(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(*merged),
               [](const auto& a, const auto& b) { return a->Path < b->Path; });
    return merged;
}

std::vector<std::string_view> PathsOf(const ImageList& images) {
    std::vector<std::string_view> paths;
    paths.reserve(images.size());
    for (const auto& image : images) paths.emplace_back(image->Path);
    return paths;
}

}  // namespace

TaskManager::Compressor CompressWith(const Cache& cache, const img::ToolRunner& tools, const SettingsBook* settings) {
    return [&cache, &tools, settings](TaskImage& image) {
        return image.Compress(cache, tools,
                              settings != nullptr ? settings->For(image.Path) : img::CompressionSettings{});
    };
}

TaskManager::Recaller RecallFrom(const Cache& cache) {
    return [&cache](const std::vector<TaskManager::FileSeen>& files) {
        std::vector<std::optional<RecalledCompression>> recalled(files.size());
        // One look at the results of each size, not one a file: the files of
        // a large include share a few sizes, and most sizes have no result.
        std::unordered_map<std::int64_t, bool> sizesWithResults;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto [known, fresh] = sizesWithResults.try_emplace(files[i].size, false);
            if (fresh) known->second = cache.MayBeResult(files[i].size);
            if (known->second) recalled[i] = cache.RecallFile(*files[i].path, files[i].size);
        }
        return recalled;
    };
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

void TaskManager::wantWorkers(std::size_t wanted) {
    ImageList stranded;
    {
        const util::MutexLock lock(workersMutex_);
        for (std::size_t made = 0; made < wanted; ++made) {
            // Asked again under the lock: a worker that gave up waiting and
            // has not left yet takes the image itself (compressUntilIdle).
            if (!makesWorkers_ || stopping_ || workers_.Live() >= mostWorkers_ || !waitingQueue_.Unserved()) return;
            if (workers_.Start(
                    "velk-compress", [this] { util::RunOrDie([this] { compressUntilIdle(); }); }, admitThread_)) {
                short_ = false;
                continue;
            }
            if (!std::exchange(short_, true)) {
                TaskLog().Warning("a compression worker could not be started; {} running", workers_.Live());
            }
            // Fewer compressions at once, but the images wait for the workers there are.
            if (workers_.Live() > 0) return;
            // None would ever take them: better a failure the owner sees and
            // can ask again than images that wait for good.
            while (auto image = waitingQueue_.PopToCompress()) stranded.push_back(std::move(image));
            break;
        }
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

std::size_t TaskManager::Workers() {
    const util::MutexLock lock(workersMutex_);
    return workers_.Live();
}

std::shared_ptr<TaskImage> TaskManager::lookup(std::string_view identifier) const {
    if (const std::optional<std::uint64_t> number = TaskImage::NumberOf(identifier)) {
        if (const auto byId = id2image_.find(*number); byId != id2image_.end()) return byId->second.image;
    }
    if (const auto byPath = path2image_.find(identifier); byPath != path2image_.end()) return byPath->second;
    return nullptr;
}

bool TaskManager::has(const std::string& path) const { return path2image_.contains(path); }

void TaskManager::registerImage(const std::shared_ptr<TaskImage>& image, FileKey identity,
                                std::optional<PathMap::const_iterator> hint, bool queue) {
    // With a hint the caller has just seen that the path is not there.
    if (!hint && has(image->Path)) return;
    id2image_.emplace(image->Number, Registered{image, identity});
    path2image_.emplace_hint(hint.value_or(path2image_.end()), image->Path, image);
    identities_.insert_or_assign(identity, image);
    if (queue) waitingQueue_.Append(image);
}

void TaskManager::unregister(const std::shared_ptr<TaskImage>& image) {
    if (!has(image->Path)) return;
    path2image_.erase(image->Path);
    if (const auto registered = id2image_.find(image->Number); registered != id2image_.end()) {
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
    struct stat now {};
    const bool statted = ::stat(image->Path.c_str(), &now) == 0;
    const FileKey current{static_cast<std::uint64_t>(now.st_dev), static_cast<std::uint64_t>(now.st_ino)};
    if (statted && current == identity) return true;
    identities_.erase(held);
    const auto registered = id2image_.find(image->Number);
    if (statted && registered != id2image_.end() && !identities_.contains(current)) {
        registered->second.identity = current;
        identities_.emplace(current, image);
    }
    return false;
}

// A file an include found, on its way to a record.
struct TaskManager::IncludeCandidate {
    std::string path;  // moved to the record once it is made
    FileKey identity;
    std::int64_t size;
    bool link;
    bool registered = false;
    std::shared_ptr<TaskImage> image;
    std::optional<std::string> resultHash;  // given for a recalled result
    bool queue = false;
};

// The paths move from the search to the candidates and on to the records:
// never two copies of a hundred thousand paths at once.
std::vector<TaskManager::IncludeCandidate> TaskManager::candidatesOf(util::ImageSearch& search) {
    std::vector<IncludeCandidate> candidates;
    candidates.reserve(search.images.size());
    while (!search.images.empty()) {
        auto found = search.images.extract(search.images.begin());
        const util::FileInfo& info = found.mapped();
        candidates.push_back(IncludeCandidate{
            std::move(found.key()), FileKey{info.device, info.inode}, info.size, info.isSymlink, false, {}, {}});
    }
    return candidates;
}

// Drops the registered paths; a link stands for the file it names, which is
// what gets compressed; of the paths to one file, the first in path order
// stands for it (another path to a file registered before is passed over in
// the merge).
void TaskManager::keepOnePathAFile(std::vector<IncludeCandidate>& candidates) {
    std::erase_if(candidates, [](IncludeCandidate& candidate) {
        if (candidate.registered) return true;
        if (!candidate.link) return false;
        struct stat target {};
        if (::stat(candidate.path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return true;
        candidate.identity = {static_cast<std::uint64_t>(target.st_dev), static_cast<std::uint64_t>(target.st_ino)};
        candidate.size = static_cast<std::int64_t>(target.st_size);
        return false;
    });
    std::unordered_map<FileKey, std::size_t, IdentityHash> firstPath;
    firstPath.reserve(candidates.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!firstPath.emplace(candidates[i].identity, i).second) continue;
        if (kept != i) candidates[kept] = std::move(candidates[i]);
        ++kept;
    }
    candidates.resize(kept);
}

ImageList TaskManager::Include(const std::vector<std::string>& paths, const std::stop_token& stop,
                               std::vector<util::WalkProblem>* problems, const IncludeProgress& progress) {
    // The walk, the links' targets, the removal of what compressions of a
    // process that has ended left in these folders, the look at the records
    // for files that may be results and the making of the new records all
    // run without the manager's lock: a large folder holds up no other
    // request. The lock is taken twice: for a look at what is registered
    // already, and for the merge.
    util::SearchProgress told{{}, progress.every, progress.interval};
    if (progress.number != 0) {
        told.tell = [this, number = progress.number](std::size_t found) { listener_.OnIncludeProgress(number, found); };
    }
    std::vector<std::string> searched;
    std::vector<util::FolderKey> skip;
    const std::vector<std::string>* roots = &paths;
    if (ownCache_ != nullptr) {
        if (const auto key = ownCache_->RootKey()) skip.push_back(*key);
        for (const auto& path : paths) {
            if (!InsideCache(*ownCache_, path)) searched.push_back(path);
        }
        roots = &searched;
    }
    util::ImageSearch search = util::SearchImages(*roots, &IsStaleWorkingCopy, stop, told, skip);
    if (problems != nullptr) *problems = std::move(search.problems);
    // Part of a walk would be an arbitrary part of the images.
    if (stop.stop_requested()) return {};
    for (const auto& leftover : search.picked) ::unlink(leftover.c_str());

    std::vector<IncludeCandidate> candidates = candidatesOf(search);
    markRegistered(candidates);
    keepOnePathAFile(candidates);
    makeRecords(candidates);
    ImageList added = merge(candidates, startMarks(candidates));
    // Kept on disk before the caller hears of it, without the lock: other
    // requests' changes meanwhile go out in the same write.
    if (!added.empty()) flushRemembered();
    return added;
}

void TaskManager::markRegistered(std::vector<IncludeCandidate>& candidates) {
    const util::MutexLock lock(mutex_);
    // Both the search's result and the registry are in path order: walk
    // them side by side instead of looking every path up.
    auto cursor = path2image_.cbegin();
    for (auto& candidate : candidates) {
        while (cursor != path2image_.cend() && cursor->first < candidate.path) ++cursor;
        candidate.registered = cursor != path2image_.cend() && cursor->first == candidate.path;
    }
}

void TaskManager::makeRecords(std::vector<IncludeCandidate>& candidates) {
    // A result of ours, its original kept: compressing it again would only
    // make it worse.
    std::vector<std::optional<RecalledCompression>> recalled;
    if (recall_) {
        std::vector<FileSeen> seen;
        seen.reserve(candidates.size());
        for (const auto& candidate : candidates) seen.push_back(FileSeen{&candidate.path, candidate.size});
        recalled = recall_(seen);
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        IncludeCandidate& candidate = candidates[i];
        const RegisteredFile registered{candidate.link ? PathKind::Link : PathKind::File, candidate.identity.device,
                                        candidate.identity.inode};
        if (i < recalled.size() && recalled[i]) {
            candidate.image =
                NewCompressedTaskImage(std::move(candidate.path), *recalled[i], candidate.size, registered);
            candidate.resultHash = recalled[i]->result.hash;
            continue;
        }
        // Its owner restored it in an earlier run: it comes back as it is.
        candidate.queue = remembered_ == nullptr || !remembered_->Restored(candidate.path);
        candidate.image = NewTaskImage(std::move(candidate.path), candidate.size, registered);
    }
}

std::future<PathMarks> TaskManager::startMarks(const std::vector<IncludeCandidate>& candidates) const {
    // The remembered list's entries are made meanwhile on a thread of their
    // own, from the records' paths, which never change: the merge only
    // moves them in.
    if (remembered_ != nullptr && !candidates.empty()) {
        std::vector<const std::string*> recordPaths;
        recordPaths.reserve(candidates.size());
        for (const auto& candidate : candidates) recordPaths.push_back(&candidate.image->Path);
        // Made here, at the get, when the system has no thread to give.
        return std::async(std::launch::async | std::launch::deferred, [recordPaths = std::move(recordPaths)] {
            PathMarks made;
            auto next = made.end();
            for (const std::string* path : recordPaths) next = std::next(made.emplace_hint(next, *path, false));
            return made;
        });
    }
    return {};
}

ImageList TaskManager::merge(std::vector<IncludeCandidate>& candidates, std::future<PathMarks> marks) {
    ImageList added;
    added.reserve(candidates.size());
    ImageList toQueue;
    std::vector<const std::string*> passedOver;
    std::shared_ptr<const ImageList> retired;
    {
        const util::MutexLock lock(mutex_);
        // The list as it was stays published while the merge runs: the image
        // list is answered meanwhile, without the include's images.
        const std::shared_ptr<const ImageList> before = publishedSnapshot();
        id2image_.reserve(id2image_.size() + candidates.size());
        identities_.reserve(identities_.size() + candidates.size());
        auto cursor = path2image_.cbegin();
        for (auto& candidate : candidates) {
            const std::string& path = candidate.image->Path;
            while (cursor != path2image_.cend() && cursor->first < path) ++cursor;
            // Registered by another include meanwhile, or another path to a
            // file registered before.
            if ((cursor != path2image_.cend() && cursor->first == path) || manages(candidate.identity)) {
                passedOver.push_back(&path);
                continue;
            }
            registerImage(candidate.image, candidate.identity, cursor, false);
            if (candidate.resultHash) noteResult(candidate.image, std::move(*candidate.resultHash));
            if (candidate.queue) toQueue.push_back(candidate.image);
            added.push_back(std::move(candidate.image));
        }
        if (marks.valid()) {
            PathMarks made = marks.get();
            for (const std::string* path : passedOver) made.erase(*path);
            remembered_->AddMade(std::move(made));
        }
        // Queued last, once all are registered and under one taking of the
        // queue's lock: compressions that start (and fail at once, without
        // tools) while 100,000 records are made slow the making down.
        waitingQueue_.Append(toQueue);
        if (!added.empty()) {
            // Told with the lock still held, so that a remove that comes
            // after is told after it too.
            listener_.OnImagesAdded(added);
            // Then the list with them, made from the one before and the new
            // images, both in path order, so that no reader waits for it.
            retired = retireSnapshot();
            publish(MergeByPath(*before, added));
        }
    }
    return added;
}

void TaskManager::flushRemembered() {
    if (remembered_ == nullptr) return;
    // Told in the log by the writer; the list in memory is right regardless.
    (void)remembered_->Flush();
}

std::shared_ptr<const ImageList> TaskManager::ImagesSnapshot() {
    {
        const util::MutexLock lock(snapshotMutex_);
        if (published_) return published_;
    }
    const util::MutexLock lock(mutex_);
    return publishedSnapshot();
}

std::shared_ptr<const ImageList> TaskManager::publishedSnapshot() {
    {
        const util::MutexLock lock(snapshotMutex_);
        if (published_) return published_;
    }
    auto images = std::make_shared<ImageList>();
    images->reserve(path2image_.size());
    for (const auto& [path, image] : path2image_) images->push_back(image);
    std::shared_ptr<const ImageList> snapshot = std::move(images);
    publish(snapshot);
    return snapshot;
}

void TaskManager::publish(std::shared_ptr<const ImageList> snapshot) {
    const util::MutexLock lock(snapshotMutex_);
    published_ = std::move(snapshot);
}

std::shared_ptr<const ImageList> TaskManager::retireSnapshot() {
    const util::MutexLock lock(snapshotMutex_);
    return std::move(published_);
}

void TaskManager::Remove(const util::TextList& identifiers, bool forget) {
    ImageList forgotten;
    std::shared_ptr<const ImageList> retired;
    {
        const util::MutexLock lock(mutex_);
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
        if (!removed.empty()) {
            retired = retireSnapshot();
            listener_.OnImagesRemoved(removed);
        }
    }
    flushRemembered();
    // Out of the list first, then its original let go, each under its own
    // lock only, as a restore is.
    Released released;
    for (const auto& image : forgotten) {
        if (util::Error refusal = KeepJob(*image).Run(&released)) {
            TaskLog().Info("forget !!! {} {}", image->Path, refusal.Text());
        }
    }
    (void)LetGo(released);
}

std::vector<RestoreOutcome> TaskManager::Restore(const util::TextList& identifiers) {
    ImageList images;
    {
        const util::MutexLock lock(mutex_);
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
    const std::size_t total = images.size();
    for (auto& image : images) {
        util::Error refusal = cache_ != nullptr ? image->Restore(*cache_, &released) : image->Restore(&released);
        if (refusal) TaskLog().Info("restore !!! {} {}", image->Path, refusal.Text());
        // The original's size: what the file is again.
        if (!refusal) TaskLog().Info("restore >>> {} {}", image->Path, image->OriginalSize.load());
        // Told as each ends: a restore of thousands takes minutes.
        listener_.OnRestoreProgress(image, refusal, outcomes.size() + 1, total);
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
        const util::MutexLock lock(mutex_);
        for (const std::string_view identifier : identifiers) {
            if (auto image = lookup(identifier)) images.push_back(std::move(image));
        }
    }
    std::vector<RestoreOutcome> outcomes;
    outcomes.reserve(images.size());
    Released released;
    ImageList kept;
    for (auto& image : images) {
        util::Error refusal = KeepJob(*image).Run(&released);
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
        const util::MutexLock lock(mutex_);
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

bool TaskManager::Pause() {
    const util::MutexLock lock(mutex_);
    if (!waitingQueue_.Pause()) return false;
    listener_.OnPausedChanged(true);
    return true;
}

bool TaskManager::Resume() {
    // Told before the workers are made, so that the pages hear of it before
    // the compressions it starts.
    const util::MutexLock lock(mutex_);
    if (!waitingQueue_.Paused()) return false;
    listener_.OnPausedChanged(false);
    (void)waitingQueue_.Resume();
    return true;
}

ImageList TaskManager::StopWaiting() {
    ImageList stopped;
    {
        const util::MutexLock lock(mutex_);
        stopped = waitingQueue_.TakeAll();
        if (stopped.empty()) return stopped;
        if (remembered_ != nullptr) remembered_->MarkRestored(PathsOf(stopped), true);
        listener_.OnImagesChanged(stopped);
    }
    flushRemembered();
    return stopped;
}

std::shared_ptr<TaskImage> TaskManager::GetImage(const std::string& identifier) {
    const util::MutexLock lock(mutex_);
    return lookup(identifier);
}

void TaskManager::noteResult(const std::shared_ptr<TaskImage>& image, std::string hash) {
    if (hash.empty()) return;
    const util::MutexLock lock(resultsMutex_);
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
    const util::MutexLock lock(mutex_);
    for (const auto& path : paths) {
        if (const auto found = path2image_.find(path); found != path2image_.end()) images.push_back(found->second);
    }
    const util::MutexLock results(resultsMutex_);
    const auto [first, last] = byResult_.equal_range(resultHash);
    for (auto entry = first; entry != last;) {
        std::shared_ptr<TaskImage> image = entry->second.lock();
        // Gone from the registry: nothing to follow any more.
        if (!image || !id2image_.contains(image->Number) || id2image_.at(image->Number).image != image) {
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
        const util::MutexLock lock(mutex_);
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
        if (const auto found = id2image_.find(image->Number);
            found != id2image_.end() && found->second.image == image) {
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
    // Its end says all a person needs; its start is for a debug log.
    TaskLog().Debug("compress ... {}", image->Path);
    listener_.OnCompressStart(image);
    CompressionReport report = compressor(*image);
    if (report.outcome == Outcome::Compressed) {
        const std::string compressed = image->CompressedImagePath();
        struct stat status {};
        if (::stat(compressed.c_str(), &status) != 0) {
            report = {Outcome::FileFailed,
                      FailureReason::Missing,
                      {report.sizes.before, report.sizes.before},
                      util::Error::FromErrno("stat", compressed, errno)};
        } else {
            TaskLog().Info("compress >>> {} {}", image->Path, status.st_size);
        }
    }
    LogEnd(*image, report);
    if (report.Succeeded()) NoteResult(image);
    image->NoteCompressionEnds(report);
    // Counted before it is told, so that whoever hears of the end and asks
    // for the batch finds it among the done.
    waitingQueue_.NoteCompressionEnded();
    listener_.OnCompressEnd(image, report);
}

}  // namespace task
