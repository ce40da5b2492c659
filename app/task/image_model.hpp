#pragma once
// One managed image: identity, sizes, state, backup and thumbnail. Records are
// shared (registry, queue, running compression, HTTP reply). Each carries its
// own plain mutex; Compress and Restore hold it for their whole run and the
// image route holds it while it replies. isCompressed and CompressedSize are
// atomics so that the image list and the events read them without the lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/util/error.hpp"

namespace task {

struct PathResult {
    std::string path;
    util::Error error;
};

class TaskImage {
public:
    TaskImage(std::string id, std::string path, std::int64_t originalSize);
    TaskImage(const TaskImage&) = delete;
    TaskImage& operator=(const TaskImage&) = delete;

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    // So that std::scoped_lock and std::unique_lock can hold the image.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    // The backup while compressed, else Path. Read it under the image's lock.
    std::string OriginalImagePath() const;
    // Path while compressed, else empty.
    std::string CompressedImagePath() const;
    bool IsCompressed() const { return isCompressed_.load(); }

    // The thumbnail's path, made on first use. The caller holds the lock.
    PathResult ThumbnailImagePath();

    // Compresses the file in place; takes the lock itself.
    [[nodiscard]] util::Error Compress();
    // Puts the original back; takes the lock itself.
    [[nodiscard]] util::Error Restore();

private:
    std::mutex mutex_;  // guards backupPath_, thumbnailPath_ and the image file

public:
    const std::string ID;
    const std::string Path;
    const std::int64_t OriginalSize;
    std::atomic<std::int64_t> CompressedSize{0};

private:
    [[nodiscard]] util::Error backup();
    [[nodiscard]] util::Error unbackup();

    std::atomic<bool> isCompressed_{false};
    std::string backupPath_;
    std::string thumbnailPath_;
};

// A new record with the next identifier of this run ("1", "2", ...).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t originalSize);

}  // namespace task
