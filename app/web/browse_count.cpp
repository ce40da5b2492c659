/*
 * Counts the distinct image files below folders until a shared budget of images or time is spent.
 * A timer thread and the search's progress callback both end the work through one stop source,
 * spent_. That source is not reset, so once it has fired each later Count returns zero with more
 * set.
 */
#include "app/web/browse_count.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "app/util/grep_images.hpp"

namespace web {
namespace {

// An inode number is unique only within its device, so both are needed to recognise a file.
struct CountedFile {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const CountedFile&) const = default;
};

struct CountedFileHash {
    std::size_t operator()(const CountedFile& file) const {
        return std::hash<std::uint64_t>{}(file.inode) ^ (std::hash<std::uint64_t>{}(file.device) << 1);
    }
};

}  // namespace

ImageCounter::ImageCounter(CountBudget budget) : imagesLeft_(budget.images) {
    std::future<void> done = done_.get_future();
    try {
        timer_ = std::jthread([spent = spent_, time = budget.time, done = std::move(done)]() mutable {
            if (done.wait_for(time) == std::future_status::timeout) spent.request_stop();
        });
    } catch (const std::system_error&) {
        // No thread to be had: the count of images alone bounds the walk.
    }
}

// Wakes the timer at once; without it, joining timer_ would wait for the rest of the time budget.
ImageCounter::~ImageCounter() { done_.set_value(); }

ImagesUnder ImageCounter::Count(const std::string& folder) {
    if (imagesLeft_ == 0 || spent_.stop_requested()) return ImagesUnder{0, true};
    // Told of every image: the budget stops the walk at the next entry.
    const std::size_t left = imagesLeft_;
    util::SearchProgress told{[this, left](std::size_t found) {
                                  if (found >= left) spent_.request_stop();
                              },
                              1, std::chrono::milliseconds{0}};
    const util::ImageSearch search = util::SearchImages({folder}, {}, spent_.get_token(), told);
    // Read before the stat calls below, so a timer firing during them does not mark a finished
    // search as cut short.
    const bool more = spent_.stop_requested();
    // The search may return more images than were left; min keeps the unsigned counter from
    // wrapping below zero.
    imagesLeft_ -= std::min(left, search.images.size());
    std::unordered_set<CountedFile, CountedFileHash> files;
    files.reserve(search.images.size());
    for (const auto& [path, info] : search.images) {
        if (!info.isSymlink) {
            files.insert(CountedFile{info.device, info.inode});
            continue;
        }
        // stat follows the link, so a link and its target found in the same search count once.
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        files.insert(CountedFile{static_cast<std::uint64_t>(target.st_dev), static_cast<std::uint64_t>(target.st_ino)});
    }
    return ImagesUnder{static_cast<std::int64_t>(files.size()), more};
}

}  // namespace web
