#pragma once
// TaskManager: the registry of managed images and their compression worker. The manager's
// lock guards the maps and serialises the changes of Include, Remove,
// Restore, Compress, Pause, Resume, StopWaiting and the lookup of GetImage;
// it may be held while the queue's lock or one image's lock is taken, never
// the reverse. The worker and
// the compressions never take it, nor Include's folder walk, look at the
// records or making of records: only its merge into the maps holds it.
// Images takes the published list under a lock of its own (the manager's
// only to make it again after a change). Include blocks on the folder walk,
// Restore on copying backups back. The index of
// results (which images are which result, for the records that change under
// them) has a lock of its own, taken last. The manager owns the compression
// workers, at most slots + 1 threads, each taking one image at a time off
// the queue: one is made when an image is queued and no worker waits for it,
// one that waited the idle time for an image ends, and all are joined when
// the manager stops. Their lock is taken with the manager's held or alone,
// and the queue's may be taken while it is held.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/task/added_paths.hpp"
#include "app/task/compression_report.hpp"
#include "app/task/image_model.hpp"
#include "app/task/queue.hpp"
#include "app/util/error.hpp"
#include "app/util/grep_images.hpp"
#include "app/util/result.hpp"
#include "app/util/text_list.hpp"
#include "app/util/thread_annotations.hpp"
#include "app/util/thread_roster.hpp"
#include "app/util/work_threads.hpp"

namespace task {

using ImageList = std::vector<std::shared_ptr<TaskImage>>;

// How the restore of one image asked for ended: restored, or refused and why
// ("not compressed", "changed since it was compressed", ...).
struct RestoreOutcome {
    std::shared_ptr<TaskImage> image;
    util::Error refusal;  // none when restored
};

// What the worker tells of each compression, on the compression's thread: its
// start, then its end as one report (how it ended, why, and the file's sizes;
// the image's record already shows it). Given when the manager is made and
// called until it is gone.
class CompressionListener {
public:
    virtual void OnCompressStart(const std::shared_ptr<TaskImage>& image) = 0;
    virtual void OnCompressEnd(const std::shared_ptr<TaskImage>& image, const CompressionReport& report) = 0;

    // What else changes the list, for the front ends that show it, once per
    // request that changed something, in the order of the changes (Include's,
    // Remove's and Compress's with the manager's lock held: they must not
    // block). Nothing unless a listener cares. Added: the images an include
    // registered. Removed: the images taken off the list. Restored: the
    // images a restore put back to their originals. Changed: images whose
    // state a request changed otherwise (queued again by Compress, taken off
    // the queue by a restore that was refused), or whose file another velk
    // changed (ChangedElsewhere, also with the manager's lock held).
    virtual void OnImagesAdded(const ImageList& /*images*/) {}
    virtual void OnImagesRemoved(const ImageList& /*images*/) {}
    virtual void OnImagesRestored(const ImageList& /*images*/) {}
    virtual void OnImagesChanged(const ImageList& /*images*/) {}
    // How a request under way is getting on, without the manager's lock:
    // IncludeProgress, on the walking thread, how many images the walk of
    // the include numbered include has found so far (never while it merges);
    // RestoreProgress, on the restoring thread, each image of a restore as
    // its restore ends, in the order they end (refusal: none when its
    // original is back), done of total images of that restore ended so far,
    // before OnImagesRestored tells of them all.
    virtual void OnIncludeProgress(std::uint64_t /*include*/, std::size_t /*found*/) {}
    virtual void OnRestoreProgress(const std::shared_ptr<TaskImage>& /*image*/, const util::Error& /*refusal*/,
                                   std::size_t /*done*/, std::size_t /*total*/) {}
    // The compressions were paused (true) or resumed, with the manager's
    // lock held, in order with the other changes.
    virtual void OnPausedChanged(bool /*paused*/) {}

protected:
    ~CompressionListener() = default;
};

// Which include the listener hears of, and how often: see util::SearchProgress.
// Number 0: it hears nothing of the walk.
struct IncludeProgress {
    std::uint64_t number = 0;
    std::size_t every = 1000;
    std::chrono::milliseconds interval{100};
};

// Later: no worker is ever made, so that tests can look at the queue.
enum class WorkerStart { Now, Later };

class TaskManager {
public:
    // How one image is compressed; tests replace it to control timing.
    using Compressor = std::function<CompressionReport(TaskImage&)>;
    // A file being included: its path and size.
    struct FileSeen {
        const std::string* path;
        std::int64_t size;
    };
    // Which of the files being included, all of one include at once, are the
    // results of earlier compressions whose originals are kept: such an image
    // starts compressed and is not queued. One answer a file, in order.
    using Recaller = std::function<std::vector<std::optional<RecalledCompression>>(const std::vector<FileSeen>&)>;

    // slots: the number of logical processors; slots + 1 compressions run at
    // once, each on a worker of its own. admitThread: asked before each
    // worker's thread is made (tests say no); the manager goes on with the
    // workers it has, and when it has none and can make none, the images
    // waiting end at once with FailureReason::NoThread (told as compressions
    // that failed; a Compress asked for later tries again). recall: none,
    // every file included is new. remembered: where the paths of the list
    // are kept across runs (none: nowhere); given, it outlives the manager.
    // cache: where the images' records are (none: no look before a restore);
    // a restore then looks at the file first (LookAgain).
    // workerIdle: how long a worker waits for an image before it ends.
    TaskManager(std::size_t slots, CompressionListener& listener, Compressor compressor,
                WorkerStart start = WorkerStart::Now, util::WorkThreads::Admission admitThread = {},
                Recaller recall = {}, AddedPaths* remembered = nullptr, const Cache* cache = nullptr,
                std::chrono::milliseconds workerIdle = util::kIdleThreadLife);
    // Stop, if it has not been called.
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // stop: a stop requested during the folder walk ends it at its next
    // entry, and nothing it found is added (an empty list).
    // Registers the images under paths that are not managed yet, in path
    // order. The walk and the hashing run without the manager's lock. Where
    // a walk ended early is told in problems, when given. With a remembered
    // list, an image whose owner restored it in an earlier run comes back as
    // it is, not queued, until Compress is asked for it.
    // progress: the listener hears how many images the walk found so far.
    ImageList Include(const std::vector<std::string>& paths, const std::stop_token& stop = {},
                      std::vector<util::WalkProblem>* problems = nullptr, const IncludeProgress& progress = {});
    // From here on no include enters this cache folder or takes a file
    // inside it (a named path inside it finds nothing; a walk passes it
    // by): velk never compresses its own backups. Called before the first
    // Include; the cache outlives the manager.
    void NeverInclude(const Cache& cache) { ownCache_ = &cache; }
    // A number for an include's progress, never 0 and never given twice.
    std::uint64_t NextIncludeNumber() { return ++includes_; }
    // The list in path order, as it stands: one immutable copy shared by
    // every caller until the list changes. Taken without the manager's lock
    // (made again under it, once after each change); while an include
    // merges, the list as it was before.
    std::shared_ptr<const ImageList> ImagesSnapshot();
    ImageList Images() { return *ImagesSnapshot(); }
    // Identifiers (an image's ID or its path) that match no image are passed
    // over, but a path among them leaves the remembered list all the same: a
    // path the page cannot show (its disk gone) can still be let go.
    // forget: a compressed image is kept compressed (KeepJob) before
    // it leaves the list; else its original stays in the cache.
    void Remove(const util::TextList& identifiers, bool forget = false);
    // Each restored image's original goes when no record needs it any more,
    // after all of them are restored.
    std::vector<RestoreOutcome> Restore(const util::TextList& identifiers);
    // The images are kept compressed as they are, their originals let go
    // (KeepJob); a refusal says why, as for Restore.
    std::vector<RestoreOutcome> KeepCompressed(const util::TextList& identifiers);
    void Compress(const util::TextList& identifiers);
    // Pause: the compressions running end, and no other starts, until
    // Resume; the images queued meanwhile (by Include or Compress) wait.
    // Each is false, and tells nobody, when the manager was so already.
    bool Pause() VELK_EXCLUDES(mutex_);
    bool Resume() VELK_EXCLUDES(mutex_);
    bool Paused() { return waitingQueue_.Paused(); }
    // Takes every waiting image off the queue: they stay in the list as they
    // were before they were queued (the compressions running go on), told as
    // changed, and come back unqueued after a restart, as a restored one
    // does, until Compress is asked for them. Returns them.
    ImageList StopWaiting() VELK_EXCLUDES(mutex_);
    std::shared_ptr<TaskImage> GetImage(const std::string& identifier);

    // The registered images a change of the record of this result may
    // concern: those compressed to it, and those at the paths it names. A
    // lookup by key each, never a walk through every image.
    ImageList ImagesConcerned(const std::string& resultHash, const std::vector<std::string>& paths);
    // Remembers that the image is now the result of this hash (another
    // velk compressed it). Takes the image's lock.
    void NoteResult(const std::shared_ptr<TaskImage>& image);
    // Images whose record followed a change another velk made to their
    // files (LookAgain said so): each noted by its result, then the
    // listener hears of those still registered (OnImagesChanged), and the
    // remembered list marks them as restored by their owner (an original,
    // not waiting) or not (compressed). Takes each image's lock, then the
    // manager's; the caller holds neither.
    void ChangedElsewhere(const ImageList& images);

    // Stops the workers and waits for the running compressions to end (stop
    // the tools first for a quick end). Images still waiting stay queued,
    // and no worker is made for them or for any queued later.
    void Stop() VELK_EXCLUDES(workersMutex_);
    ImageQueue& WaitingQueue() { return waitingQueue_; }
    // The workers alive now. They are made as images are queued, on the
    // queuing thread: once Include or Compress returns, an image left in the
    // queue beside this many waits for one of them to be done.
    std::size_t Workers() VELK_EXCLUDES(workersMutex_);

private:
    struct FileKey {
        std::uint64_t device;
        std::uint64_t inode;
        bool operator==(const FileKey&) const = default;
    };
    struct IdentityHash {
        std::size_t operator()(const FileKey& id) const {
            return std::hash<std::uint64_t>{}(id.inode ^ (id.device << 32));
        }
    };
    // Keys view the records' own ID and Path, which never change and live as
    // long as the records do: no second copy of every path.
    using PathMap = std::map<std::string_view, std::shared_ptr<TaskImage>, std::less<>>;
    struct Registered {
        std::shared_ptr<TaskImage> image;
        FileKey identity;
    };

    std::shared_ptr<TaskImage> lookup(std::string_view identifier) const VELK_REQUIRES(mutex_);
    bool has(const std::string& path) const VELK_REQUIRES(mutex_);
    // hint: where in path2image_ the image belongs, when the caller knows and
    // has checked that its path is not registered.
    // queue: put it on the waiting queue too.
    void registerImage(const std::shared_ptr<TaskImage>& image, FileKey identity,
                       std::optional<PathMap::const_iterator> hint = std::nullopt, bool queue = true)
        VELK_REQUIRES(mutex_);
    void unregister(const std::shared_ptr<TaskImage>& image) VELK_REQUIRES(mutex_);
    // The published list, made first when there is none.
    std::shared_ptr<const ImageList> publishedSnapshot() VELK_REQUIRES(mutex_) VELK_EXCLUDES(snapshotMutex_);
    void publish(std::shared_ptr<const ImageList> snapshot) VELK_REQUIRES(mutex_) VELK_EXCLUDES(snapshotMutex_);
    // Takes the published list back once path2image_ changed; the caller
    // drops it once the lock is let go (the last copy of a hundred thousand
    // records takes a while to go).
    std::shared_ptr<const ImageList> retireSnapshot() VELK_REQUIRES(mutex_) VELK_EXCLUDES(snapshotMutex_);
    // Whether identity names a managed file: the image registered under it
    // still has that file at its path. A stale entry is moved to the file
    // now at the image's path.
    bool manages(const FileKey& identity) VELK_REQUIRES(mutex_);

    // Include's stages after the walk: which candidates are registered
    // already (under mutex_), their records (without it), the kept list's
    // entries for them (on a thread of its own, when there is a kept list),
    // and the merge into the registry (under mutex_), which returns the
    // images it added.
    struct IncludeCandidate;
    static std::vector<IncludeCandidate> candidatesOf(util::ImageSearch& search);
    static void keepOnePathAFile(std::vector<IncludeCandidate>& candidates);
    void markRegistered(std::vector<IncludeCandidate>& candidates) VELK_EXCLUDES(mutex_);
    void makeRecords(std::vector<IncludeCandidate>& candidates);
    std::future<PathMarks> startMarks(const std::vector<IncludeCandidate>& candidates) const;
    ImageList merge(std::vector<IncludeCandidate>& candidates, std::future<PathMarks> marks) VELK_EXCLUDES(mutex_);

    // ChangedElsewhere's part under mutex_.
    void tellChangedElsewhere(const ImageList& images) VELK_REQUIRES(mutex_);
    // Waits until the remembered list is on disk as it is now; the caller
    // does not hold mutex_.
    void flushRemembered();

    // The queue has images that no waiting worker will take: a worker is
    // made for each of up to wanted of them, room and system permitting.
    void wantWorkers(std::size_t wanted) VELK_EXCLUDES(workersMutex_);
    // A worker's body: compresses images until none came for workerIdle_.
    void compressUntilIdle() VELK_EXCLUDES(workersMutex_);
    void doCompress(const std::shared_ptr<TaskImage>& image, const Compressor& compressor);

    util::Mutex mutex_;
    std::atomic<std::uint64_t> includes_{0};
    // Appended to before the workers exist: nothing is queued while the
    // manager is made.
    ImageQueue waitingQueue_{[this](std::size_t wanted) { wantWorkers(wanted); }};
    // By TaskImage::Number: an integer key is hashed and compared without a
    // look into the record it names.
    std::unordered_map<std::uint64_t, Registered> id2image_ VELK_GUARDED_BY(mutex_);
    PathMap path2image_ VELK_GUARDED_BY(mutex_);  // ordered: Images lists by path
    // path2image_'s images in order, made when asked for; none since the
    // last change. Set and taken back under mutex_ too, read under its own
    // lock only (taken last, nothing taken under it): a reader waits for
    // mutex_ only when there is none, and an include's merge publishes the
    // list as it was before it begins.
    util::Mutex snapshotMutex_;
    std::shared_ptr<const ImageList> published_ VELK_GUARDED_BY(snapshotMutex_);
    // The registered files by identity, as each was when it was included or
    // last looked at: a compression or a restore renames a new file over the
    // old one, whose number the file system may give to another file later.
    std::unordered_map<FileKey, std::shared_ptr<TaskImage>, IdentityHash> identities_ VELK_GUARDED_BY(mutex_);
    // Images by the hash of the result they became, as each became it (an
    // image that has left that result since only costs a look at its file);
    // entries of images no longer registered go when they are next looked up.
    util::Mutex resultsMutex_;  // nothing is taken while it is held
    std::unordered_multimap<std::string, std::weak_ptr<TaskImage>> byResult_ VELK_GUARDED_BY(resultsMutex_);
    void noteResult(const std::shared_ptr<TaskImage>& image, std::string hash);
    CompressionListener& listener_;
    const Compressor compressor_;
    const Recaller recall_;
    AddedPaths* const remembered_;
    const Cache* const cache_;
    const Cache* ownCache_ = nullptr;

    const bool makesWorkers_;
    const std::size_t mostWorkers_;
    const util::WorkThreads::Admission admitThread_;
    const std::chrono::milliseconds workerIdle_;
    util::Mutex workersMutex_;
    bool stopping_ VELK_GUARDED_BY(workersMutex_) = false;
    // A worker could not be made since the last one was: told once.
    bool short_ VELK_GUARDED_BY(workersMutex_) = false;
    // Declared last: joined first (Stop joins them all), so that no
    // compression outlives what it uses.
    util::ThreadRoster workers_ VELK_GUARDED_BY(workersMutex_);
};

class SettingsBook;
// How the service compresses an image: with these tools, its backup in this
// cache, under the settings the book gives for its path (none: the defaults).
TaskManager::Compressor CompressWith(const Cache& cache, const img::ToolRunner& tools,
                                     const SettingsBook* settings = nullptr);
// How the service knows its earlier results: from the records in this cache.
TaskManager::Recaller RecallFrom(const Cache& cache);

}  // namespace task
