// A stand-in for the service's image tools that costs next to nothing, for
// bench/service_cost.sh: installed under each tool's name, it tells by that
// name what to do. advpng and advdef drop a PNG's tEXt chunks in place,
// cjpeg-mod prints the JPEG without its COM segments, pngquant-mod leaves the
// file alone. Each result is smaller and the same picture when the input has
// such a chunk or segment (bench/small_corpus.cpp), so the service does all
// its own work on it, and the tools' share of the run is next to nothing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

std::size_t BigEndian(const std::string& bytes, std::size_t at, int count) {
    std::size_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

std::string WithoutText(const std::string& png) {
    std::string out = png.substr(0, 8);
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t whole = BigEndian(png, at, 4) + 12;
        if (png.compare(at + 4, 4, "tEXt") != 0) out.append(png, at, whole);
        at += whole;
    }
    return out;
}

std::string WithoutComments(const std::string& jpeg) {
    std::string out = jpeg.substr(0, 2);
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == '\xFF' && jpeg[at + 1] != '\xDA') {
        const std::size_t whole = 2 + BigEndian(jpeg, at + 2, 2);
        if (jpeg[at + 1] != '\xFE') out.append(jpeg, at, whole);
        at += whole;
    }
    out.append(jpeg, at);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view name = argv[0];
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.starts_with("pngquant")) return 0;
    if (argc < 2) return 2;
    const char* path = argv[argc - 1];
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) return 2;
    if (bytes.size() > 8 && bytes[0] == '\x89') {
        const std::string out = WithoutText(bytes);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        return file.flush() ? 0 : 2;
    }
    if (bytes.size() > 4 && bytes[0] == '\xFF' && bytes[1] == '\xD8') {
        const std::string out = WithoutComments(bytes);
        return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 2;
    }
    return 3;
}
