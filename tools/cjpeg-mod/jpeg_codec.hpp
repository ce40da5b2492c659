#pragma once
// libjpeg objects owned the C++ way, the one place where libjpeg's failures
// (it reports them by calling error_exit, which must never return) become
// values, and the destinations our encoders write to.
//
// libjpeg leaves a failure by longjmp, which skips every frame between the
// library and Trapped without unwinding it: code run under Trapped must not
// hold an object with a destructor while it calls into libjpeg.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

// After <cstddef> and <cstdio>: jpeglib.h uses size_t and FILE undeclared.
#include <jpeglib.h>

#include "app/util/error.hpp"

namespace cjpeg {

struct ErrorTrap {
    // First member: libjpeg hands our callbacks a pointer to it.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // Whether a Trapped call is running, so that a failure has somewhere to go.
    bool armed;
    char message[JMSG_LENGTH_MAX];
};
static_assert(std::is_standard_layout_v<ErrorTrap>);

// Makes libjpeg's errors and warnings land in trap. Warnings count as
// failures: they mean damaged input, whose output we never want.
void InstallTrap(ErrorTrap& trap);

// Ends the Trapped call running on trap with our own message.
[[noreturn]] void Fail(ErrorTrap& trap, const char* message);

// "what: why", for a Trapped call that returned false.
util::Error TrapFailure(const std::string& what, const ErrorTrap& trap);

// Runs step; false, with trap.message set, when libjpeg gave up inside it.
template <typename Step>
[[nodiscard]] bool Trapped(ErrorTrap& trap, Step&& step) {
    trap.armed = true;
    if (setjmp(trap.jump) != 0) {
        trap.armed = false;
        return false;
    }
    step();
    trap.armed = false;
    return true;
}

// A decompression object, destroyed with its memory pools.
class Decompressor {
public:
    explicit Decompressor(ErrorTrap& trap);
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    jpeg_decompress_struct& Info() { return info_; }

private:
    jpeg_decompress_struct info_{};
};

class Compressor {
public:
    explicit Compressor(ErrorTrap& trap);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    jpeg_compress_struct& Info() { return info_; }

private:
    jpeg_compress_struct info_{};
};

// Collects an encoder's output in memory, growing as needed; reusable.
class MemorySink {
public:
    explicit MemorySink(std::size_t initialCapacity);
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;

    // Points the encoder here (through its client_data) and forgets what an
    // earlier encoder wrote.
    void Attach(jpeg_compress_struct& encoder);
    // What the last encoder wrote, valid once it has finished.
    std::span<const unsigned char> Bytes() const { return {storage_.get(), size_}; }

private:
    static void start(j_compress_ptr encoder);
    static boolean grow(j_compress_ptr encoder);
    static void finish(j_compress_ptr encoder);

    jpeg_destination_mgr manager_{};
    std::unique_ptr<unsigned char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// Writes an encoder's output to a file descriptor in large chunks.
class FdSink {
public:
    FdSink(int fd, std::size_t chunkSize);
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

    // Points the encoder here, through its client_data.
    void Attach(jpeg_compress_struct& encoder);

private:
    static void start(j_compress_ptr encoder);
    static boolean flushFull(j_compress_ptr encoder);
    static void finish(j_compress_ptr encoder);
    bool write(std::size_t count);

    jpeg_destination_mgr manager_{};
    int fd_;
    std::unique_ptr<unsigned char[]> chunk_;
    std::size_t chunkSize_;
};

// Stops a decoder that meets more scans than limit; it takes the decoder's
// client_data.
class ScanLimit {
public:
    ScanLimit(jpeg_decompress_struct& decoder, int limit);
    ScanLimit(const ScanLimit&) = delete;
    ScanLimit& operator=(const ScanLimit&) = delete;

private:
    static void check(j_common_ptr info);

    jpeg_progress_mgr manager_{};
    const jpeg_decompress_struct* decoder_;
    int limit_;
};

}  // namespace cjpeg
