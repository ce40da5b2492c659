#pragma once
// Where the images of a one-shot run stand: the compression worker's listener
// and the restorer note each image's end here, on their own threads; the
// command's main thread takes the ends in the order they came and asks how far
// the run is. One mutex guards everything; no hook waits for anything else.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/cli/tally.hpp"
#include "app/task/task_manager.hpp"

namespace cli {

// How far a run is: images done of all, and the bytes of the work done of
// all the work (an image recalled as compressed is no work).
struct RunLook {
    int done = 0;
    int total = 0;
    std::int64_t workDone = 0;
    std::int64_t workTotal = 0;
};

class OutcomeBoard final : public task::CompressionListener {
public:
    explicit OutcomeBoard(Mode mode) : mode_(mode) {}

    void OnCompressStart(const std::shared_ptr<task::TaskImage>& image) override;
    void OnCompressSuccess(const std::shared_ptr<task::TaskImage>& image) override;
    void OnCompressFailed(const std::shared_ptr<task::TaskImage>& image, const util::Error& error,
                          task::FailureReason reason) override;

    // What a failed compression said, told on its thread before the failure
    // hook, which has only the worker's word and the reason: a tool's words
    // go with the reason.
    void NoteReason(const std::string& id, std::string reason);
    // The compression found the image compressed already (by the service,
    // say, since it was included): its success is reported as such.
    void NoteAlreadyCompressed(const std::string& id);

    // The images the run is about, once the include has found them. While
    // compressing, those found compressed by an earlier run are done at once.
    // Hooks may have come for some before.
    void Expect(const task::ImageList& images);
    // A restore's end for one image.
    void Restored(const task::TaskImage& image, Finished finished);
    // From now on a failure is the stop's doing: the image is not done.
    void NoteStopping();

    // The ends noted since the last call, in the order they came.
    std::vector<Finished> TakeFinished();
    RunLook Look() const;
    bool AllDone() const;
    // What TakeFinished would take, followed by the images expected that
    // have not ended, as not done: for the end of a stopped run.
    std::vector<Finished> TakeUnfinished();

private:
    // The caller holds mutex_.
    void finish(const task::TaskImage& image, Finished finished, std::int64_t work);

    const Mode mode_;
    mutable std::mutex mutex_;  // guards every member below
    bool expected_ = false;
    bool stopping_ = false;
    task::ImageList images_;
    std::unordered_set<std::string> started_;   // IDs the worker began to compress
    std::unordered_set<std::string> finished_;  // IDs that ended
    std::unordered_map<std::string, std::string> reasons_;  // by ID
    std::unordered_set<std::string> foundCompressed_;        // IDs, from NoteAlreadyCompressed
    std::vector<Finished> fresh_;  // ended, not taken yet
    RunLook look_;
};

// The compressor, telling the board why each compression it runs failed.
task::TaskManager::Compressor TellingReasons(task::TaskManager::Compressor compressor, OutcomeBoard& board);

}  // namespace cli
