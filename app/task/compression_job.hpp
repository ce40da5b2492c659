#pragma once
// One compression of one image, stage by stage: locate the file, inspect it
// (format, size, hash), reuse what the cache knows of those bytes, run the
// tools on a private copy, check their result (smaller, whole, the file not
// edited meanwhile) and commit it (original kept first, then one rename).
// Each stage either ends the job with its report or hands on what it found;
// until commit's rename the image is as it was. Holds the image's lock for
// its whole run, blocks on the file system and the tools.
#include <sys/stat.h>

#include <optional>

#include "app/img/compress.hpp"
#include "app/img/format.hpp"
#include "app/img/verify.hpp"
#include "app/task/cache.hpp"
#include "app/task/compression_report.hpp"
#include "app/task/file_replace.hpp"
#include "app/task/image_model.hpp"
#include "app/util/fd.hpp"

namespace task {

class CompressionJob {
public:
    CompressionJob(TaskImage& image, const Cache& cache, const img::ToolRunner& tools,
                   const img::CompressionSettings& settings = {})
        : image_(image), cache_(cache), tools_(tools), settings_(settings), settingsKey_(img::SettingsKey(settings)) {}

    // The whole job, under the image's lock.
    CompressionReport Run() VELK_EXCLUDES(image_.mutex_);

private:
    // How a stage ended the job, or nothing when the next one goes on.
    using Stage = std::optional<CompressionReport>;

    // Every stage in turn, until one ends the job.
    CompressionReport stages() VELK_REQUIRES(image_.mutex_);

    // Where the file lies, opened once (and locked against another velk)
    // for everything that reads the original.
    Stage locate() VELK_REQUIRES(image_.mutex_);
    // A PNG or JPEG image, not empty, that the replacement can give back its
    // mode and folder; its picture's size and its hash.
    Stage inspect();
    // Bytes the cache knows: one of our results already, or known to come
    // out no smaller.
    Stage reuse() VELK_REQUIRES(image_.mutex_);
    // The tools on a copy in the cache's work folder, with the image's owner.
    Stage runTools();
    // Strictly smaller, a whole image of the same picture, and the file not
    // changed while the tools ran.
    Stage check();
    // A copy of the result beside the image, the original kept and the
    // result recorded, then the rename over the image.
    Stage commit() VELK_REQUIRES(image_.mutex_);

    // A failure of the tools or of their result: the image is damaged when
    // the original itself does not decode whole.
    CompressionReport toolFailure(util::Error error) const;
    // A file of ours that cannot have the image's owner and group (tried on
    // the working copy and on the copy beside the image).
    CompressionReport notOwnable(Ownership owner) const;
    // The error a file that is no longer as it was (before_) gets.
    [[nodiscard]] util::Error unchanged() const;
    // What the tools did to the result (result_), in words for the list.
    std::string whatWasDone() const;
    // The profile of these settings and done, for the list.
    void noteFacts(std::string done) const;

    TaskImage& image_;
    const Cache& cache_;
    const img::ToolRunner& tools_;
    const img::CompressionSettings settings_;
    // What records made under settings_ carry: a verdict under others says nothing here.
    const std::string settingsKey_;

    // What the stages found, each for the ones after it.
    std::optional<FileLocation> where_;
    util::Fd original_;
    struct stat before_ {};
    img::ImageFormat format_ = img::ImageFormat::Unknown;
    img::ImageSize picture_{};
    FileSum originalSum_;
    std::optional<SiblingTempFile> work_;
    util::Fd result_;
    FileSum resultSum_;
};

// The file opened at where, once locked against another velk that may
// compress it too (the lock goes with the descriptor); opened again when it
// was replaced while we waited.
util::Result<util::Fd> OpenLocked(const FileLocation& where, const std::string& shownPath);

// Why a file of ours could not be given the image's owner or group.
FailureReason OwnershipReason(Ownership owner);

}  // namespace task
