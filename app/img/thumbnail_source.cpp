/*
 * Serves a file's bytes in order through a 64 KiB buffer. The unread bytes lie between begin_ and
 * end_, and fileOffset_ is where the next file read starts, so it runs ahead of the caller by end_
 * - begin_. Peek and Next return views into the buffer, which hold only until a later call refills
 * it.
 */
#include "app/img/thumbnail_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/util/fd.hpp"

namespace img {

namespace {

// Large enough that reading an 8 MB JPEG takes a hundred or so system calls.
constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

FileSource::FileSource(int fd) : fd_(fd), buffer_(kBufferBytes) {}

// Does nothing after a failed read until Rewind clears the error. Callers come here with fewer
// unread bytes than the buffer holds, so moving them to the front leaves room.
void FileSource::fill() {
    if (readErrno_ != 0) return;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const std::span<char> space(reinterpret_cast<char*>(buffer_.data()) + end_, buffer_.size() - end_);
    const ssize_t got = util::ReadAt(fd_, space, static_cast<off_t>(fileOffset_));
    if (got < 0) {
        readErrno_ = errno;
        return;
    }
    fileOffset_ += got;
    end_ += static_cast<std::size_t>(got);
}

void FileSource::Rewind() {
    fileOffset_ = 0;
    begin_ = 0;
    end_ = 0;
    readErrno_ = 0;
}

std::span<const std::uint8_t> FileSource::Peek(std::size_t count) {
    // More than the buffer holds can't be peeked: a request for 100,000 bytes yields at most
    // 65,536.
    count = std::min(count, buffer_.size());
    if (end_ - begin_ < count) fill();
    return {buffer_.data() + begin_, std::min(count, end_ - begin_)};
}

std::size_t FileSource::Read(std::uint8_t* destination, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (begin_ == end_) {
            // A large request skips the buffer and reads straight into place.
            if (count - done >= buffer_.size()) {
                const std::span<char> space(reinterpret_cast<char*>(destination) + done, count - done);
                const ssize_t got = util::ReadAt(fd_, space, static_cast<off_t>(fileOffset_));
                if (got < 0) {
                    readErrno_ = errno;
                    return done;
                }
                fileOffset_ += got;
                return done + static_cast<std::size_t>(got);
            }
            fill();
            if (begin_ == end_) return done;
        }
        const std::size_t step = std::min(count - done, end_ - begin_);
        std::memcpy(destination + done, buffer_.data() + begin_, step);
        begin_ += step;
        done += step;
    }
    return done;
}

std::span<const std::uint8_t> FileSource::Next() {
    if (begin_ == end_) fill();
    const std::span<const std::uint8_t> bytes(buffer_.data() + begin_, end_ - begin_);
    // Marks the bytes as used but leaves them in place, so the returned view can still be read.
    begin_ = end_;
    return bytes;
}

}  // namespace img
