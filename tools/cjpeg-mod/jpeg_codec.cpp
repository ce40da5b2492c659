/*
 * Wraps libjpeg so that its errors and warnings end in a longjmp to the caller, with the text left
 * in an ErrorTrap. InstallTrap must run before a Decompressor or Compressor is built on the trap,
 * since creation may already report an error. MemorySink and FdSink supply the destination
 * callbacks, and ScanLimit the progress callback; each finds its object again through client_data,
 * so a codec object can serve only one of them at a time.
 */
#include "tools/cjpeg-mod/jpeg_codec.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/util/fd.hpp"

namespace cjpeg {
namespace {

// libjpeg hands back only the jpeg_error_mgr pointer, so manager must sit at the very start of
// ErrorTrap for this cast to hold.
ErrorTrap& trapOf(jpeg_error_mgr* manager) { return *reinterpret_cast<ErrorTrap*>(manager); }

[[noreturn]] void leave(ErrorTrap& trap) {
    // No Trapped call to return to: only object creation runs unarmed, and it
    // fails only when memory has run out.
    if (!trap.armed) {
        std::fprintf(stderr, "cjpeg-mod: %s\n", trap.message);
        std::_Exit(EXIT_FAILURE);
    }
    // The jump runs no destructors on its way, so the frames it crosses must not own anything that
    // needs one. The message has to be in the trap by now.
    std::longjmp(trap.jump, 1);
}

// libjpeg's and strerror's texts start with a capital; ours read in lower case.
void lowerFirst(char* text) { text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0]))); }

// format_message takes no buffer size, so trap.message must hold at least JMSG_LENGTH_MAX bytes.
void takeMessage(j_common_ptr info) {
    ErrorTrap& trap = trapOf(info->err);
    (*info->err->format_message)(info, trap.message);
    lowerFirst(trap.message);
}

void exitOnError(j_common_ptr info) {
    takeMessage(info);
    leave(trapOf(info->err));
}

// Level -1 is a warning (corrupt data); higher levels are trace output.
void emitMessage(j_common_ptr info, int level) {
    // Warnings leave just as errors do, so decoding stops at corrupt data instead of going on with
    // filled-in samples.
    if (level >= 0) return;
    takeMessage(info);
    leave(trapOf(info->err));
}

// Replaces libjpeg's default, which prints to stderr.
void ignoreOutput(j_common_ptr) {}

// Formats into the trap: a std::string here would never be destroyed.
[[noreturn]] void failWrite(ErrorTrap& trap, int errnum) {
    static constexpr char kWhat[] = "write output: ";
    // strerrordesc_np, unlike strerror, never writes a buffer of its own.
    const char* description = ::strerrordesc_np(errnum);
    std::snprintf(trap.message, sizeof trap.message, "%s%s", kWhat, description ? description : "unknown error");
    // sizeof counts the closing null, so this skips the 14 characters of the prefix and lowers the
    // first letter of the description.
    lowerFirst(trap.message + sizeof kWhat - 1);
    leave(trap);
}

}  // namespace

void InstallTrap(ErrorTrap& trap) {
    // Fills in the defaults, format_message among them, so the replacements below must come after
    // it.
    jpeg_std_error(&trap.manager);
    trap.manager.error_exit = exitOnError;
    trap.manager.emit_message = emitMessage;
    trap.manager.output_message = ignoreOutput;
    trap.armed = false;
    trap.message[0] = '\0';
}

void Fail(ErrorTrap& trap, const char* message) {
    // The "%s" keeps percent signs in the message from being read as formats, and a long text is
    // cut to fit.
    std::snprintf(trap.message, sizeof trap.message, "%s", message);
    leave(trap);
}

util::Error TrapFailure(const std::string& what, const ErrorTrap& trap) {
    return util::Error(what + ": " + trap.message);
}

Decompressor::Decompressor(ErrorTrap& trap) {
    // Set before creation, which reports its own failures through err and keeps that pointer when
    // it clears the rest of the struct.
    info_.err = &trap.manager;
    jpeg_CreateDecompress(&info_, JPEG_LIB_VERSION, sizeof info_);
}

Decompressor::~Decompressor() { jpeg_destroy_decompress(&info_); }

Compressor::Compressor(ErrorTrap& trap) {
    info_.err = &trap.manager;
    jpeg_CreateCompress(&info_, JPEG_LIB_VERSION, sizeof info_);
}

Compressor::~Compressor() { jpeg_destroy_compress(&info_); }

// The capacity must start above 0, because grow doubles it.
MemorySink::MemorySink(std::size_t initialCapacity)
    : storage_(std::make_unique_for_overwrite<unsigned char[]>(initialCapacity)), capacity_(initialCapacity) {
    manager_.init_destination = start;
    manager_.empty_output_buffer = grow;
    manager_.term_destination = finish;
}

void MemorySink::Attach(jpeg_compress_struct& encoder) {
    encoder.client_data = this;
    encoder.dest = &manager_;
    // Stays 0 until finish runs, so an encode that fails midway does not leave the size of an
    // earlier one.
    size_ = 0;
}

// Starts again at the front of the storage, keeping whatever capacity earlier encodes grew it to.
void MemorySink::start(j_compress_ptr encoder) {
    auto& sink = *static_cast<MemorySink*>(encoder->client_data);
    sink.manager_.next_output_byte = sink.storage_.get();
    sink.manager_.free_in_buffer = sink.capacity_;
}

// Called only when the buffer is full, whatever free_in_buffer says.
boolean MemorySink::grow(j_compress_ptr encoder) {
    auto& sink = *static_cast<MemorySink*>(encoder->client_data);
    const std::size_t used = sink.capacity_;
    const std::size_t capacity = used * 2;
    bool grown = true;
    try {
        auto bigger = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        std::memcpy(bigger.get(), sink.storage_.get(), used);
        sink.storage_ = std::move(bigger);
        sink.capacity_ = capacity;
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    // Outside the try block: nothing of it is left for longjmp to skip.
    if (!grown) Fail(trapOf(encoder->err), "out of memory for the output");
    // The storage has moved, so libjpeg needs the new address: growing from 4096 to 8192 bytes
    // resumes at offset 4096 with 4096 free.
    sink.manager_.next_output_byte = sink.storage_.get() + used;
    sink.manager_.free_in_buffer = capacity - used;
    return TRUE;
}

void MemorySink::finish(j_compress_ptr encoder) {
    auto& sink = *static_cast<MemorySink*>(encoder->client_data);
    sink.size_ = sink.capacity_ - sink.manager_.free_in_buffer;
}

// Output passes through one chunk of fixed size, so memory use does not grow with the file; as
// with MemorySink, chunkSize must be above 0.
FdSink::FdSink(int fd, std::size_t chunkSize)
    : fd_(fd), chunk_(std::make_unique_for_overwrite<unsigned char[]>(chunkSize)), chunkSize_(chunkSize) {
    manager_.init_destination = start;
    manager_.empty_output_buffer = flushFull;
    manager_.term_destination = finish;
}

void FdSink::Attach(jpeg_compress_struct& encoder) {
    encoder.client_data = this;
    encoder.dest = &manager_;
}

void FdSink::start(j_compress_ptr encoder) {
    auto& sink = *static_cast<FdSink*>(encoder->client_data);
    sink.manager_.next_output_byte = sink.chunk_.get();
    sink.manager_.free_in_buffer = sink.chunkSize_;
}

boolean FdSink::flushFull(j_compress_ptr encoder) {
    auto& sink = *static_cast<FdSink*>(encoder->client_data);
    // The whole chunk goes out, not the count free_in_buffer suggests, because libjpeg calls this
    // only once the buffer is full.
    if (!sink.write(sink.chunkSize_)) {
        failWrite(trapOf(encoder->err), errno);
    }
    return TRUE;
}

void FdSink::finish(j_compress_ptr encoder) {
    auto& sink = *static_cast<FdSink*>(encoder->client_data);
    // Writes the part still unsent: a chunk of 4096 with 1000 free sends 3096 bytes.
    if (!sink.write(sink.chunkSize_ - sink.manager_.free_in_buffer)) {
        failWrite(trapOf(encoder->err), errno);
    }
}

bool FdSink::write(std::size_t count) {
    const bool written = util::WriteAll(fd_, std::string_view(reinterpret_cast<const char*>(chunk_.get()), count));
    // Rewinds even after a failed write; these plain assignments leave errno as it was for
    // failWrite.
    manager_.next_output_byte = chunk_.get();
    manager_.free_in_buffer = chunkSize_;
    return written;
}

// The decoder keeps pointers to this object and its manager, so it must stay at the same address
// for as long as the decoder may call back.
ScanLimit::ScanLimit(jpeg_decompress_struct& decoder, int limit) : decoder_(&decoder), limit_(limit) {
    manager_.progress_monitor = check;
    decoder.client_data = this;
    decoder.progress = &manager_;
}

void ScanLimit::check(j_common_ptr info) {
    const auto& limit = *static_cast<const ScanLimit*>(info->client_data);
    // A scan equal to the limit still passes: with a limit of 100, scan 101 is the first to fail.
    // Checking during decoding matters because a small progressive file can hold very many scans,
    // each costing another pass over the image.
    if (limit.decoder_->input_scan_number > limit.limit_) Fail(trapOf(info->err), "too many scans in the JPEG data");
}

}  // namespace cjpeg
