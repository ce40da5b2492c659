#pragma once
// The images an include of a folder would add, counted for the folder picker
// within one budget of images and time for a whole listing: a home folder's
// tree never stalls the reply. Blocks on the file system; holds no lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "app/web/limits.hpp"

namespace web {

struct CountBudget {
    std::size_t images = limits::kBrowseCountImages;
    std::chrono::milliseconds time = limits::kBrowseCountTime;
};

struct ImagesUnder {
    std::int64_t images = 0;
    bool more = false;  // the budget ran out first: there may be others
};

// One listing's counts: the clock starts when it is made, and every Count
// takes from what the ones before it left.
class ImageCounter {
public:
    explicit ImageCounter(CountBudget budget);
    ~ImageCounter();
    ImageCounter(const ImageCounter&) = delete;
    ImageCounter& operator=(const ImageCounter&) = delete;

    // The files an include of folder would register in a service that has
    // none yet: the images its search finds, a link as the file it names
    // (none for a link to nothing or to a folder), each file once however
    // many paths lead to it.
    ImagesUnder Count(const std::string& folder);

private:
    std::size_t imagesLeft_;
    std::stop_source spent_;
    std::promise<void> done_;
    std::jthread timer_;  // after done_: joined before it goes
};

}  // namespace web
