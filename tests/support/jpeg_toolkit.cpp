/*
 * Encodes and decodes JPEG in memory through libjpeg, and lists a file's header segments by
 * walking its bytes without libjpeg. Both library paths share one error scheme: libjpeg's fatal
 * errors jump back to a setjmp with the message kept in a Trap. EncodeJpeg turns that into an
 * exception, while DecodeJpeg returns it in the result's error field. Decoding runs in two trapped
 * steps, header and then pixels, because the output format and buffer size depend on the header.
 */
#include "tests/support/jpeg_toolkit.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace {

// libjpeg reports an error by calling error_exit, which must not return: it
// jumps back to the setjmp of the caller, so the code in between keeps
// trivial locals.
struct Trap {
    // Must stay the first member: libjpeg hands the handlers a pointer to the manager, and they
    // cast it to the whole Trap.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    int warnings;
    char message[JMSG_LENGTH_MAX];
};

// The message is formatted before the jump, while libjpeg's error state is at hand. The function
// that called setjmp on trap.jump must still be running.
void TrapError(j_common_ptr info) {
    Trap& trap = *reinterpret_cast<Trap*>(info->err);
    (*info->err->format_message)(info, trap.message);
    std::longjmp(trap.jump, 1);
}

// libjpeg passes -1 for a warning about corrupt data and 0 or more for trace messages, so just the
// warnings count, and nothing is printed.
void CountWarning(j_common_ptr info, int level) {
    if (level < 0) ++reinterpret_cast<Trap*>(info->err)->warnings;
}

// jpeg_std_error fills in every handler, so the two replacements must follow it. The jump target
// is not set here; Trapped does that.
void InstallTrap(Trap& trap) {
    jpeg_std_error(&trap.manager);
    trap.manager.error_exit = TrapError;
    trap.manager.emit_message = CountWarning;
    trap.warnings = 0;
    trap.message[0] = '\0';
}

// libjpeg's memory destination allocates with malloc and leaves the buffer to its caller, hence
// free rather than delete.
struct MemoryOutput {
    unsigned char* data = nullptr;
    unsigned long size = 0;
    ~MemoryOutput() { std::free(data); }
};

// Runs under setjmp: trivial locals only.
void Compress(jpeg_compress_struct& info, const JpegPicture& picture, JSAMPROW* rows) {
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = picture.space == JCS_GRAYSCALE ? 1 : picture.space == JCS_CMYK ? 4 : 3;
    info.in_color_space = picture.space;
    // Sets every parameter from in_color_space, so the picture's own choices must come after it.
    jpeg_set_defaults(&info);
    // Resets the sampling factors and the JFIF and Adobe flags, so it has to precede the lines
    // that set those.
    if (picture.stored) jpeg_set_colorspace(&info, *picture.stored);
    jpeg_set_quality(&info, picture.quality, TRUE);
    // With chroma factors of 1x1, as libjpeg sets for YCbCr, {2, 2} halves the chroma both ways,
    // {2, 1} across alone, and {1, 1} keeps it whole.
    if (picture.lumaSampling) {
        info.comp_info[0].h_samp_factor = (*picture.lumaSampling)[0];
        info.comp_info[0].v_samp_factor = (*picture.lumaSampling)[1];
    }
    if (picture.adobe) info.write_Adobe_marker = *picture.adobe ? TRUE : FALSE;
    if (picture.optimizeCoding) info.optimize_coding = TRUE;
    info.restart_interval = picture.restartInterval;
    if (picture.progressive) jpeg_simple_progression(&info);
    // Comes after jpeg_simple_progression, which sets the same fields, so a given script wins.
    // libjpeg reads the script in place, so picture must outlive the compression.
    if (!picture.scans.empty()) {
        info.scan_info = picture.scans.data();
        info.num_scans = static_cast<int>(picture.scans.size());
    }
    if (picture.jfif) info.write_JFIF_header = *picture.jfif ? TRUE : FALSE;
    if (picture.density) {
        info.density_unit = picture.density->first;
        info.X_density = picture.density->second;
        info.Y_density = picture.density->second;
    }
    jpeg_start_compress(&info, TRUE);
    // Extra markers are allowed only between jpeg_start_compress, which writes the file's first
    // headers, and the first scanline.
    for (const JpegMarker& marker : picture.markers) {
        jpeg_write_marker(&info, marker.code, reinterpret_cast<const JOCTET*>(marker.data.data()),
                          static_cast<unsigned>(marker.data.size()));
    }
    if (!picture.iccProfile.empty()) {
        jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET*>(picture.iccProfile.data()),
                               static_cast<unsigned>(picture.iccProfile.size()));
    }
    jpeg_write_scanlines(&info, rows, info.image_height);
    jpeg_finish_compress(&info);
}

// Ties the decompressor to a scope, so each return from DecodeJpeg releases it. Copying is barred
// because info.err points into this object's own trap.
struct Decoder {
    Decoder() {
        InstallTrap(trap);
        info.err = &trap.manager;
        jpeg_create_decompress(&info);
    }
    ~Decoder() { jpeg_destroy_decompress(&info); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    Trap trap{};
    jpeg_decompress_struct info{};
};

// The setjmp belongs to this frame, so step has to run before the function returns. An error
// inside step lands here and gives false. The jump runs no destructors in the frames it leaves, so
// step must not create objects that need them.
template <typename Step>
[[nodiscard]] bool Trapped(Trap& trap, Step&& step) {
    if (setjmp(trap.jump) != 0) return false;
    step();
    return true;
}

// jpeg_mem_src keeps a pointer into bytes rather than a copy, so they must stay alive until the
// pixels are read.
void ReadHeader(jpeg_decompress_struct& info, std::string_view bytes) {
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
}

void ReadPixels(jpeg_decompress_struct& info, std::vector<JSAMPROW>& rows) {
    jpeg_start_decompress(&info);
    // libjpeg may deliver fewer rows than asked for, so each call resumes at output_scanline. rows
    // must hold a pointer for every output row.
    while (info.output_scanline < info.output_height) {
        jpeg_read_scanlines(&info, rows.data() + info.output_scanline, info.output_height - info.output_scanline);
    }
    jpeg_finish_decompress(&info);
}

}  // namespace

std::string EncodeJpeg(const JpegPicture& picture) {
    const std::size_t rowBytes = std::size_t{picture.width} * (picture.space == JCS_GRAYSCALE ? 1
                                                               : picture.space == JCS_CMYK    ? 4
                                                                                              : 3);
    // libjpeg sees just row pointers and cannot check their length, so the size must match here:
    // 16x8 in RGB needs 48 * 8 = 384 samples.
    if (picture.samples.size() != rowBytes * picture.height) throw std::runtime_error("JPEG samples do not fit");
    std::vector<JSAMPROW> rows;
    for (std::size_t y = 0; y < picture.height; ++y) {
        // libjpeg's interface is not const-correct; it only reads the rows.
        rows.push_back(const_cast<JSAMPLE*>(picture.samples.data()) + rowBytes * y);
    }
    MemoryOutput output;
    Trap trap{};
    jpeg_compress_struct info{};
    jpeg_std_error(&trap.manager);
    trap.manager.error_exit = TrapError;
    info.err = &trap.manager;
    // Set before the first libjpeg call that can fail. The rows and the output already exist by
    // then, so a jump skips none of their destructors.
    if (setjmp(trap.jump) != 0) {
        jpeg_destroy_compress(&info);
        throw std::runtime_error(std::string("libjpeg: ") + trap.message);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &output.data, &output.size);
    Compress(info, picture, rows.data());
    jpeg_destroy_compress(&info);
    return std::string(reinterpret_cast<const char*>(output.data), output.size);
}

// Header fields are filled in before the pixels are read, so they remain in the result when the
// pixel step fails. Callers must check ok before using the pixels.
DecodedJpeg DecodeJpeg(std::string_view bytes) {
    DecodedJpeg result;
    Decoder decoder;
    jpeg_decompress_struct& info = decoder.info;
    if (!Trapped(decoder.trap, [&] { ReadHeader(info, bytes); })) {
        result.error = decoder.trap.message;
        return result;
    }
    result.width = static_cast<int>(info.image_width);
    result.height = static_cast<int>(info.image_height);
    result.components = info.num_components;
    result.colourSpace = info.jpeg_color_space;
    result.progressive = info.progressive_mode != 0;
    result.sawJfif = info.saw_JFIF_marker != 0;
    result.densityUnit = info.density_unit;
    result.xDensity = info.X_density;
    for (int c = 0; c < std::min(info.num_components, 4); ++c) {
        result.sampling[static_cast<std::size_t>(c)] = {info.comp_info[c].h_samp_factor,
                                                        info.comp_info[c].v_samp_factor};
        result.quantSlot[static_cast<std::size_t>(c)] = info.comp_info[c].quant_tbl_no;
    }
    for (int slot = 0; slot < 2; ++slot) {
        // A slot the file does not define keeps its zeros, as slot 1 does in a grey file with a
        // single table.
        if (info.quant_tbl_ptrs[slot] == nullptr) continue;
        for (int i = 0; i < 64; ++i) {
            result.quantTables[static_cast<std::size_t>(slot)][static_cast<std::size_t>(i)] =
                info.quant_tbl_ptrs[slot]->quantval[i];
        }
    }
    // libjpeg has no conversion from CMYK or YCCK to RGB, so these come out as CMYK. The choice
    // must fall between reading the header and starting to decompress.
    const bool ink = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : ink ? JCS_CMYK : JCS_RGB;
    const int outComponents = info.num_components == 1 ? 1 : ink ? 4 : 3;
    const std::size_t stride = info.image_width * static_cast<std::size_t>(outComponents);
    result.pixels.resize(stride * info.image_height);
    std::vector<JSAMPROW> rows;
    // The row pointers are taken after the resize, which could otherwise move the samples from
    // under them.
    for (JDIMENSION y = 0; y < info.image_height; ++y) rows.push_back(result.pixels.data() + stride * y);
    if (!Trapped(decoder.trap, [&] { ReadPixels(info, rows); })) {
        result.error = decoder.trap.message;
        return result;
    }
    result.warnings = decoder.trap.warnings;
    result.ok = true;
    return result;
}

void PrintTo(const JpegSegment& segment, std::ostream* out) {
    *out << "segment " << std::hex << segment.code << std::dec << " of " << segment.data.size() << " bytes";
}

std::vector<JpegSegment> JpegHeaderSegments(std::string_view bytes) {
    std::vector<JpegSegment> segments;
    std::size_t at = 2;
    while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) {
        const int code = static_cast<unsigned char>(bytes[at + 1]);
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2]) << 8 |
                                                            static_cast<unsigned char>(bytes[at + 3]));
        // The length includes its own two bytes: 4 means two bytes of data. Anything below 2 would
        // wrap in the subtraction that follows.
        if (length < 2 || at + 2 + length > bytes.size()) break;
        segments.push_back({code, std::string(bytes.substr(at + 4, length - 2))});
        // The scan's segment is kept, but the walk ends there, since compressed data rather than
        // another segment follows it.
        if (code == 0xDA) break;
        at += 2 + length;
    }
    return segments;
}

}  // namespace testing_support
