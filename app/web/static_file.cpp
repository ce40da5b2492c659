/*
 * Answers a request for one file in two steps. PrepareStaticFile opens the file and settles the
 * status, the headers and the byte range from its metadata and the request; SendPreparedFile only
 * passes that result to the context. The steps are apart so that a caller can hold a lock while
 * the file is chosen and opened, and send without it, as TaskRoutes::Image does. An open
 * descriptor in the result means the FileReply counts, a closed one means the plain refusal does.
 */
#include "app/web/static_file.hpp"

#include "app/web/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "app/util/fd.hpp"
#include "app/util/text.hpp"

namespace web {
namespace {

// The dot must come after the last slash: in /a.b/photo it belongs to the folder, so there is no
// extension. An unknown extension also gives nullopt, which makes the caller look at the first
// bytes.
std::optional<std::string> TypeByExtension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    const std::string extension = util::AsciiLower(std::string_view(path).substr(dot));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
    }};
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return std::string{type};
    }
    return std::nullopt;
}

std::string HttpDate(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text.data(), length);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    std::tm utc{};
    // strptime needs text that ends in a null byte, which a string_view does not promise.
    const std::string copy{text};
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
        // Cleared for each format, since a failed attempt may have filled some of the fields
        // already.
        utc = {};
        const char* end = ::strptime(copy.c_str(), format, &utc);
        // The whole text must match, with nothing left over. timegm reads the fields as UTC, where
        // mktime would apply the local time zone.
        if (end != nullptr && *end == '\0') return ::timegm(&utc);
    }
    return std::nullopt;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// Whole ignores the header and leads to 200, Part to 206, Unsatisfiable to 416. ParseRange fills
// its range only for Part.
enum class RangeAnswer { Whole, Part, Unsatisfiable };

// One "bytes=" range (a-b, a-, -n); several ranges are answered whole.
RangeAnswer ParseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) return RangeAnswer::Whole;
    const std::string_view rangeText = header.substr(kUnit.size());
    if (rangeText.find(',') != std::string_view::npos) return RangeAnswer::Whole;
    const auto dash = rangeText.find('-');
    if (dash == std::string_view::npos) return RangeAnswer::Unsatisfiable;
    // Takes digits with spaces around them and nothing else: an empty text, a sign, trailing
    // characters or a number too large for 64 bits gives nullopt.
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
        while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    };
    const std::string_view startText = rangeText.substr(0, dash);
    const std::string_view endText = rangeText.substr(dash + 1);
    // No start means the last n bytes: "-200" of a 1000-byte file gives first 800 and length 200.
    // A suffix longer than the file is cut to its size, so the subtraction cannot wrap.
    if (startText.find_first_not_of(' ') == std::string_view::npos) {
        const auto suffix = number(endText);
        if (!suffix || *suffix == 0 || size == 0) return RangeAnswer::Unsatisfiable;
        range.length = std::min(*suffix, size);
        range.first = size - range.length;
        return RangeAnswer::Part;
    }
    const auto start = number(startText);
    // This also turns away every start in an empty file, so size - 1 below cannot wrap.
    if (!start || *start >= size) return RangeAnswer::Unsatisfiable;
    std::uint64_t last = size - 1;
    if (endText.find_first_not_of(' ') != std::string_view::npos) {
        const auto end = number(endText);
        if (!end || *end < *start) return RangeAnswer::Unsatisfiable;
        // An end past the file is cut to the last byte: "990-2000" of 1000 bytes gives last 999,
        // and so length 10, as both ends are included.
        last = std::min(*end, size - 1);
    }
    range.first = *start;
    range.length = last - *start + 1;
    return RangeAnswer::Part;
}

// The view points into the request, which must outlive it. A missing header gives an empty view,
// which ParseHttpDate rejects and ParseRange takes as Whole.
std::string_view HeaderOf(const Request& request, http::field field) {
    const auto found = request.find(field);
    if (found == request.end()) return {};
    return {found->value().data(), found->value().size()};
}

}  // namespace

std::string SniffContentType(std::string_view head) {
    // On a head shorter than the signature, substr gives what there is and the comparison fails,
    // so short files need no check here.
    if (head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (head.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
    if (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a") return "image/gif";
    if (head.substr(0, 2) == "BM") return "image/bmp";
    // The size is tested first because substr(8, 4) throws when the head has fewer than 8 bytes.
    if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
    return "application/octet-stream";
}

PreparedFile PrepareStaticFile(const Request& request, const std::string& path) {
    PreparedFile prepared;
    // Non-blocking: a named pipe in the file's place must not hold the reply up.
    util::Fd file = util::OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat status {};
    // A folder or a named pipe can be opened for reading too, so the type is checked on the open
    // descriptor; what is not a regular file gets ENOENT and so a 404.
    if (file.Valid() && (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        errno = S_ISREG(status.st_mode) ? errno : ENOENT;
        file.Reset();
    }
    if (!file.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            prepared.refusal = 404;
            prepared.refusalBody = "404 page not found\n";
        } else if (errno == EACCES || errno == EPERM) {
            prepared.refusal = 403;
            prepared.refusalBody = "403 Forbidden\n";
        } else {
            prepared.refusal = 500;
            prepared.refusalBody = "500 Internal Server Error\n";
        }
        return prepared;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Whole seconds only, as HTTP dates carry no fraction: with it, a file would look newer than
    // the Last-Modified sent for it.
    const std::time_t modified = status.st_mtim.tv_sec;

    // Comes before the range, so an unchanged file is answered 304 even when a part was asked for.
    if (const auto since = ParseHttpDate(HeaderOf(request, http::field::if_modified_since));
        since && modified <= *since) {
        prepared.reply = FileReply{304, {}, HttpDate(modified), {}, 0, 0};
        // The file goes along though no bytes are sent: without it, SendPreparedFile would take
        // this for a refusal.
        prepared.file = std::move(file);
        return prepared;
    }

    std::string contentType;
    if (auto byName = TypeByExtension(path)) {
        contentType = *byName;
    } else {
        std::array<char, 512> head{};
        // A failed read or an empty file leaves no bytes to look at, and the type becomes
        // application/octet-stream.
        const ssize_t got = util::ReadAt(file.Get(), head, 0);
        contentType = SniffContentType(std::string_view(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
    }

    ByteRange range{0, size};
    FileReply reply{200, contentType, HttpDate(modified), {}, 0, size};
    switch (ParseRange(HeaderOf(request, http::field::range), size, range)) {
        case RangeAnswer::Whole: break;
        case RangeAnswer::Part:
            reply.status = 206;
            // The header names the last byte itself, hence the - 1: first 800 and length 200 of
            // 1000 give "bytes 800-999/1000".
            reply.contentRange = fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size);
            reply.offset = range.first;
            reply.length = range.length;
            break;
        case RangeAnswer::Unsatisfiable:
            reply =
                FileReply{416, "text/plain; charset=utf-8", HttpDate(modified), fmt::format("bytes */{}", size), 0, 0};
            break;
    }
    prepared.reply = std::move(reply);
    prepared.file = std::move(file);
    return prepared;
}

void SendPreparedFile(Context& context, const PreparedFile& prepared) {
    // 304 and 416 do not come this way: they carry an open file and go out through SendFileRange
    // with length 0.
    if (!prepared.file.Valid()) {
        context.Text(prepared.refusal, "text/plain; charset=utf-8", prepared.refusalBody);
        return;
    }
    context.SendFileRange(prepared.reply, prepared.file.Get());
}

}  // namespace web
