#pragma once
// One libjpeg decompression reading from a FileSource. libjpeg reports a fatal
// error by longjmp; the jump stays inside this file's steps, which hand back a
// value. Owns libjpeg's state for one file; blocks on the file; not shared.
#include <cstdint>
#include <memory>
#include <string>

#include "app/img/thumbnail_source.hpp"
#include "app/util/error.hpp"

struct jpeg_decompress_struct;

namespace img {

// Where decoded rows go; called between libjpeg calls, never from inside one.
class RowSink {
public:
    virtual void Take(const std::uint8_t* row) = 0;

protected:
    ~RowSink() = default;
};

// Most warnings still leave a usable picture for a thumbnail; a check of a
// tool's output takes every warning for damage.
enum class JpegWarnings { Tolerated, Fatal };

class JpegSession {
public:
    explicit JpegSession(FileSource& file, JpegWarnings warnings = JpegWarnings::Tolerated);
    ~JpegSession();
    JpegSession(const JpegSession&) = delete;
    JpegSession& operator=(const JpegSession&) = delete;

    // Each step gives false when libjpeg failed; Failure then says why.
    // Reads the header, keeping the APP1 segments (where EXIF lives).
    [[nodiscard]] bool ReadHeader();
    // Starts with the output settings made in Info() (colour space, scale).
    [[nodiscard]] bool Start();
    // Hands every output row to sink, then reads on to the end marker.
    [[nodiscard]] bool ReadRows(RowSink& sink);
    // Instead of Start and ReadRows: decodes every scan's coefficients (all
    // of the compressed data, without turning it into pixels) to the end marker.
    [[nodiscard]] bool ReadCoefficients();

    jpeg_decompress_struct& Info();
    // How far into the file libjpeg has read: once a decode has finished,
    // the offset just past the end marker.
    std::uint64_t ConsumedBytes() const;
    // Why the last step failed; path names the file in a read error.
    util::Error Failure(const std::string& path) const;

    // libjpeg's structures, defined where libjpeg is included.
    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace img
