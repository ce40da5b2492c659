#pragma once
// Where the images of a one-shot run stand: the compression worker's listener
// and the restorer note each image's end here, on their own threads; the
// command's main thread takes the ends in the order they came and asks how far
// the run is. One mutex guards everything; no hook waits for anything else.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/cli/tally.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/thread_annotations.hpp"

namespace cli {

// How far a run is: images ended of all (those a stop ended among them), and the bytes of the work done of
// all the work (an image recalled as compressed is no work).
struct RunLook {
    int done = 0;
    int total = 0;
    int notDone = 0;  // of the done: ended by a stop, not done
    std::int64_t workDone = 0;
    std::int64_t workTotal = 0;
};

// How a compression's end reads in a run's report: a failure of the tools
// with their own words, one that a stop caused (stopping) as not done.
Finished FinishedOf(const task::TaskImage& image, const task::CompressionReport& report, bool stopping);

class OutcomeBoard final : public task::CompressionListener {
public:
    explicit OutcomeBoard(Mode mode) : mode_(mode) {}

    void OnCompressStart(const std::shared_ptr<task::TaskImage>& image) override VELK_EXCLUDES(mutex_);
    // A failure of the tools goes with their own words; an image found
    // compressed already (by the service, say, since it was included) is
    // reported as such.
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>& image, const task::CompressionReport& report) override
        VELK_EXCLUDES(mutex_);

    // The images the run is about, once the include has found them. While
    // compressing, those found compressed by an earlier run are done at once.
    // Hooks may have come for some before.
    void Expect(const task::ImageList& images) VELK_EXCLUDES(mutex_);
    // A restore's end for one image.
    void Restored(const task::TaskImage& image, Finished finished) VELK_EXCLUDES(mutex_);
    // From now on a failure is the stop's doing: the image is not done.
    void NoteStopping() VELK_EXCLUDES(mutex_);

    // The ends noted since the last call, in the order they came.
    std::vector<Finished> TakeFinished() VELK_EXCLUDES(mutex_);
    RunLook Look() const VELK_EXCLUDES(mutex_);
    bool AllDone() const VELK_EXCLUDES(mutex_);
    // What TakeFinished would take, followed by the images expected that
    // have not ended, as not done: for the end of a stopped run.
    std::vector<Finished> TakeUnfinished() VELK_EXCLUDES(mutex_);

private:
    void finish(const task::TaskImage& image, Finished finished, std::int64_t work) VELK_REQUIRES(mutex_);

    const Mode mode_;
    mutable util::Mutex mutex_;
    bool expected_ VELK_GUARDED_BY(mutex_) = false;
    bool stopping_ VELK_GUARDED_BY(mutex_) = false;
    task::ImageList images_ VELK_GUARDED_BY(mutex_);
    std::unordered_set<std::string> started_ VELK_GUARDED_BY(mutex_);   // IDs the worker began to compress
    std::unordered_set<std::string> finished_ VELK_GUARDED_BY(mutex_);  // IDs that ended
    std::vector<Finished> fresh_ VELK_GUARDED_BY(mutex_);               // ended, not taken yet
    RunLook look_ VELK_GUARDED_BY(mutex_);
};

}  // namespace cli
