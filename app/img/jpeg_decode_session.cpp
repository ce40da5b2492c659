#include "app/img/jpeg_decode_session.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "app/img/raster_limits.hpp"

namespace img {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;  // first, so libjpeg's pointer to it is one to us
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    JpegWarnings warnings;
};

struct SourceManager {
    jpeg_source_mgr base;  // first, as above
    FileSource* file;
};

// error_exit must not return, and a C++ exception may not cross libjpeg's C
// frames: jump back to the step that made the call.
[[noreturn]] void exitWithError(j_common_ptr info) {
    ErrorManager* errors = reinterpret_cast<ErrorManager*>(info->err);
    errors->base.format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void dropMessage(j_common_ptr) {}

// Most warnings (stray bytes before a marker, a bad Huffman code) still leave
// a usable picture, so they pass unprinted. Entropy data that stops at a
// marker before the last row means the picture is missing, as in a cut file
// or a tiny file declaring a huge image: that one is fatal.
void judgeMessage(j_common_ptr info, int level) {
    if (level >= 0) return;
    const bool fatal = reinterpret_cast<ErrorManager*>(info->err)->warnings == JpegWarnings::Fatal;
    if (fatal || info->err->msg_code == JWRN_HIT_MARKER) info->err->error_exit(info);
    ++info->err->num_warnings;
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

void failWith(j_decompress_ptr info, int code) {
    info->err->msg_code = code;
    info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
}

boolean fillInputBuffer(j_decompress_ptr info) {
    SourceManager* source = reinterpret_cast<SourceManager*>(info->src);
    const std::span<const std::uint8_t> bytes = source->file->Next();
    // libjpeg's own sources invent an end marker here and warn; a truncated
    // file is damaged, so it fails instead.
    if (bytes.empty()) {
        failWith(info, source->file->ReadErrno() != 0 ? JERR_FILE_READ : JERR_INPUT_EOF);
        return FALSE;
    }
    source->base.next_input_byte = bytes.data();
    source->base.bytes_in_buffer = bytes.size();
    return TRUE;
}

void skipInputData(j_decompress_ptr info, long count) {
    jpeg_source_mgr* source = info->src;
    while (count > static_cast<long>(source->bytes_in_buffer)) {
        count -= static_cast<long>(source->bytes_in_buffer);
        fillInputBuffer(info);
    }
    if (count > 0) {
        source->next_input_byte += count;
        source->bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

constexpr int kMaxRowsPerRead = 4;

}  // namespace

// Everything libjpeg points into, kept at one address for its lifetime.
struct JpegSession::State {
    State(FileSource& file, JpegWarnings warnings) {
        info.err = jpeg_std_error(&errors.base);
        errors.warnings = warnings;
        errors.base.error_exit = exitWithError;
        errors.base.output_message = dropMessage;
        errors.base.emit_message = judgeMessage;
        source.base.init_source = initSource;
        source.base.fill_input_buffer = fillInputBuffer;
        source.base.skip_input_data = skipInputData;
        source.base.resync_to_restart = jpeg_resync_to_restart;
        source.base.term_source = termSource;
        source.file = &file;
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Safe on a struct that was never created: it only frees what exists.
    ~State() { jpeg_destroy_decompress(&info); }

    jpeg_decompress_struct info{};
    ErrorManager errors{};
    SourceManager source{};
    // kMaxRowsPerRead output rows, sized once decompression has started.
    std::vector<std::uint8_t> rows;
};

namespace {

// The steps below run libjpeg under setjmp. A longjmp back into them would
// skip destructors, so they hold no local that has one and only report
// whether the step finished.

bool readHeader(JpegSession::State& state) {
    if (setjmp(state.errors.jump) != 0) return false;
    jpeg_CreateDecompress(&state.info, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    state.info.src = &state.source.base;
    // Past this, libjpeg asks for a backing store, which this build lacks:
    // the call fails instead of allocating.
    state.info.mem->max_memory_to_use = static_cast<long>(limits::kMaxDecodeBytes);
    jpeg_save_markers(&state.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&state.info, TRUE);
    return true;
}

bool startDecompress(JpegSession::State& state) {
    if (setjmp(state.errors.jump) != 0) return false;
    jpeg_start_decompress(&state.info);
    return true;
}

bool readRows(JpegSession::State& state, RowSink& sink) {
    if (setjmp(state.errors.jump) != 0) return false;
    const std::size_t rowBytes = std::size_t{state.info.output_width} * state.info.output_components;
    while (state.info.output_scanline < state.info.output_height) {
        JSAMPROW pointers[kMaxRowsPerRead];
        for (int r = 0; r < kMaxRowsPerRead; ++r)
            pointers[r] = state.rows.data() + rowBytes * static_cast<std::size_t>(r);
        const JDIMENSION wanted = static_cast<JDIMENSION>(std::min(state.info.rec_outbuf_height, kMaxRowsPerRead));
        const JDIMENSION got = jpeg_read_scanlines(&state.info, pointers, wanted);
        for (JDIMENSION r = 0; r < got; ++r) sink.Take(pointers[r]);
    }
    // Reads on to the end marker, so a file cut after its last row still fails.
    jpeg_finish_decompress(&state.info);
    return true;
}

bool readCoefficients(JpegSession::State& state) {
    if (setjmp(state.errors.jump) != 0) return false;
    (void)jpeg_read_coefficients(&state.info);
    jpeg_finish_decompress(&state.info);
    return true;
}

}  // namespace

JpegSession::JpegSession(FileSource& file, JpegWarnings warnings) : state_(std::make_unique<State>(file, warnings)) {}

JpegSession::~JpegSession() = default;

bool JpegSession::ReadHeader() { return readHeader(*state_); }

bool JpegSession::Start() {
    if (!startDecompress(*state_)) return false;
    state_->rows.resize(std::size_t{state_->info.output_width} * state_->info.output_components * kMaxRowsPerRead);
    return true;
}

bool JpegSession::ReadRows(RowSink& sink) { return readRows(*state_, sink); }

bool JpegSession::ReadCoefficients() { return readCoefficients(*state_); }

jpeg_decompress_struct& JpegSession::Info() { return state_->info; }

std::uint64_t JpegSession::ConsumedBytes() const {
    // The source hands libjpeg every byte it has read; what libjpeg has not
    // taken yet is still in its buffer.
    return state_->source.file->Offset() - state_->source.base.bytes_in_buffer;
}

util::Error JpegSession::Failure(const std::string& path) const {
    const int readErrno = state_->source.file->ReadErrno();
    if (readErrno != 0) return util::Error::FromErrno("read", path, readErrno);
    if (state_->errors.base.msg_code == JERR_NO_BACKING_STORE) {
        return util::Error(fmt::format("jpeg: image needs more than {} MiB to decode", limits::kMaxDecodeBytes >> 20));
    }
    std::string message = state_->errors.message;
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return util::Error("jpeg: " + message);
}

}  // namespace img
