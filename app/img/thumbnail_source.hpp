#pragma once
// Buffered sequential reads from an open file for the decoders, which pull
// bytes in small pieces. Blocks on the file; owns only its buffer, not the fd.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace img {

class FileSource {
public:
    explicit FileSource(int fd);

    // Up to count bytes from the current position without consuming them;
    // fewer only at the end of the file or on a read error.
    std::span<const std::uint8_t> Peek(std::size_t count);
    // Copies up to count bytes to destination; fewer only at the end of the
    // file or on a read error (then ReadErrno is set).
    std::size_t Read(std::uint8_t* destination, std::size_t count);
    // Every buffered byte, refilling first when none is left; empty at the
    // end of the file or on a read error.
    std::span<const std::uint8_t> Next();

    // Back to the start of the file, as if newly made.
    void Rewind();

    // errno of the read that failed, 0 when none did.
    int ReadErrno() const { return readErrno_; }
    // Where in the file the next byte handed out would come from.
    std::uint64_t Offset() const { return static_cast<std::uint64_t>(fileOffset_) - (end_ - begin_); }

private:
    // Moves the unread bytes to the front and reads more behind them.
    void fill();

    int fd_;
    std::int64_t fileOffset_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    int readErrno_ = 0;
};

}  // namespace img
