#include "app/web/task.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/img/thumbnail.hpp"
#include "app/task/cache_upkeep.hpp"
#include "app/task/file_follow.hpp"
#include "app/util/log.hpp"
#include "app/web/browse.hpp"
#include "app/web/request_body.hpp"
#include "app/web/static_file.hpp"
#include "app/web/ws_event.hpp"

namespace web {
namespace {

const util::Logger& WebLog() {
    static const util::Logger logger("web");
    return logger;
}

// Answers 415 and gives false when the body is not JSON.
bool AcceptsBody(Context& context) {
    if (IsJsonContentType(context.Header("Content-Type"))) return true;
    context.Text(415, "text/plain; charset=utf-8", "415 Unsupported Media Type\n");
    return false;
}

// The box a thumbnail is asked for in: the default when no size is given,
// nullopt when the size is not a whole number within bounds.
std::optional<std::uint32_t> ThumbnailBox(const std::optional<std::string>& size) {
    if (!size) return img::kThumbnailBox;
    std::uint32_t box = 0;
    const char* end = size->data() + size->size();
    const auto [stop, error] = std::from_chars(size->data(), end, box);
    if (size->empty() || error != std::errc() || stop != end) return std::nullopt;
    if (box < img::kSmallestThumbnailBox || box > img::kThumbnailBox) return std::nullopt;
    return box;
}

// The bytes a JSON string cannot hold as they are (control bytes, the quote
// and the backslash), and those that may not be UTF-8.
constexpr std::array<bool, 256> kNeedsCare = [] {
    std::array<bool, 256> care{};
    for (std::size_t c = 0; c < care.size(); ++c) care[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return care;
}();

// A JSON string as the library writes it (compact, text that is not UTF-8
// with U+FFFD): ASCII here, since nearly every path is; any other byte and
// the whole string goes through the library.
bool IsUtf8(std::string_view value) {
    if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return true;
    }
    try {
        (void)nlohmann::json(value).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

void AppendJsonText(std::string& out, std::string_view value) {
    const auto care = [](char c) { return kNeedsCare[static_cast<unsigned char>(c)]; };
    if (std::none_of(value.begin(), value.end(), care)) {
        out += '"';
        out += value;
        out += '"';
        return;
    }
    const bool ascii =
        std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    std::size_t plain = 0;  // where the run of bytes that need no escape began
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(value.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out.append(value.data() + plain, value.size() - plain);
    out += '"';
}

void AppendNumber(std::string& out, std::int64_t value) {
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), written.ptr);
}

}  // namespace

void AppendTaskImages(std::string& out, const task::ImageList& images) {
    // Written straight out, record by record, as the library would write the
    // same values (compact, keys in byte order): a tree of a hundred
    // thousand records first, or a formatted string per key, would cost many
    // times the reply, for every client asking at once.
    // Room for paths of some hundred bytes: what is not written is never
    // touched, so it costs no memory.
    out.reserve(out.size() + images.size() * 256 + 2);
    out += '[';
    bool first = true;
    for (const auto& image : images) {
        if (!first) out += ',';
        first = false;
        out += '{';
        if (image->IsCompressed()) {
            out += "\"compressedSize\":";
            AppendNumber(out, image->CompressedSize.load());
            out += ',';
        }
        // How it was last compressed: the profile and what the tools did.
        const task::ResultFacts facts = image->Facts();
        if (!facts.done.empty()) {
            out += "\"done\":";
            AppendJsonText(out, facts.done);
            out += ',';
        }
        // A path that is not UTF-8 shows with U+FFFD: its bytes go too, for
        // what is sent back (an include again).
        if (!IsUtf8(image->Path)) {
            out += "\"encodedPath\":";
            AppendJsonText(out, PercentEncodePath(image->Path));
            out += ',';
        }
        // Where the image stands, so that a page opened in the middle of a
        // batch shows it as one that saw every event would.
        const task::ImageState state = image->State();
        if (const std::string_view word = FailureWord(*image); !word.empty()) {
            out += "\"error\":";
            AppendJsonText(out, word);
            out += ',';
        }
        // Why it failed or stayed as it was, as a code and in words.
        const task::FailureReason reason = image->LastFailure();
        out += "\"id\":";
        AppendJsonText(out, image->ID);
        out += ',';
        if (reason != task::FailureReason::None) {
            out += "\"message\":";
            AppendJsonText(out, task::ReasonMessage(reason));
            out += ',';
        }
        // Kept compressed: its original is no longer in the cache.
        if (image->OriginalLetGo()) out += "\"originalLetGo\":true,";
        out += "\"originalSize\":";
        AppendNumber(out, image->OriginalSize.load());
        out += ",\"path\":";
        AppendJsonText(out, image->Path);
        out += ',';
        if (!facts.profile.empty()) {
            out += "\"profile\":";
            AppendJsonText(out, facts.profile);
            out += ',';
        }
        if (reason != task::FailureReason::None) {
            out += "\"reason\":";
            AppendJsonText(out, task::ReasonCode(reason));
            out += ',';
        }
        out += "\"state\":";
        AppendJsonText(out, task::StateName(state));
        out += '}';
    }
    out += ']';
}

std::string jsonableTaskImages(const task::ImageList& images) {
    std::string records;
    AppendTaskImages(records, images);
    return records;
}

void TaskRoutes::Include(Context& context) {
    if (!AcceptsBody(context)) return;
    const PathList body = DecodePathList(context.Body());
    std::vector<util::WalkProblem> problems;
    // The page hears how the walk gets on by this number, until the reply
    // names it.
    const std::uint64_t number = manager_.NextIncludeNumber();
    const task::ImageList added = manager_.Include(body.Paths.Strings(), {}, &problems, task::IncludeProgress{number});
    // A walk cut short by the system's limits found an arbitrary part of the
    // folder: that is said, not answered as a folder without new images.
    for (const auto& problem : problems) {
        const int code = problem.error.Code().value();
        if (code == EMFILE || code == ENFILE || code == ENOMEM) {
            context.JSON(503, {{"error", problem.error.Text() + ": the folder was not searched whole; try again"}});
            return;
        }
    }
    std::string reply = "{\"files\":";
    AppendTaskImages(reply, added);
    reply += ",\"include\":\"" + std::to_string(number) + '"';
    // What the walk had to pass by is named, never passed over in silence.
    if (!problems.empty()) {
        nlohmann::json skipped = nlohmann::json::array();
        for (const auto& problem : problems) {
            const std::string reason =
                problem.error.Code() ? util::SystemMessage(problem.error.Code().value()) : problem.error.Text();
            skipped.push_back({{"path", problem.path}, {"reason", reason}});
        }
        reply += ",\"skipped\":" + skipped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    reply += "}\n";
    context.JSONText(200, std::move(reply));
}

void TaskRoutes::Remove(Context& context) {
    if (!AcceptsBody(context)) return;
    const IDList body = DecodeIDList(context.Body());
    // "forget": a compressed image leaves the list kept compressed, its
    // original let go; without it the original stays in the cache.
    manager_.Remove(body.IDs, DecodeFlag(context.Body(), "forget"));
    context.JSON(200, {{"success", true}});
}

void TaskRoutes::Forget(Context& context) {
    if (!AcceptsBody(context)) return;
    const IDList body = DecodeIDList(context.Body());
    nlohmann::json forgotten = nlohmann::json::array();
    nlohmann::json refused = nlohmann::json::array();
    for (const auto& outcome : manager_.KeepCompressed(body.IDs)) {
        if (outcome.refusal) {
            refused.push_back({{"id", outcome.image->ID}, {"reason", outcome.refusal.Text()}});
        } else {
            forgotten.push_back(outcome.image->ID);
        }
    }
    context.JSON(200, {{"forgotten", forgotten}, {"refused", refused}, {"success", true}});
}

void TaskRoutes::Cache(Context& context) {
    const task::CacheInventory inventory = task::TakeInventory(cache_);
    const auto count = [](const task::FileCount& files) {
        return nlohmann::json{{"bytes", files.bytes}, {"files", files.files}};
    };
    context.JSON(200, {{"originals", count(inventory.originals)},
                       {"results", count(inventory.results)},
                       {"temporaries", count(inventory.temporaries)},
                       {"thumbnails", count(inventory.thumbnails)},
                       {"verdicts", count(inventory.verdicts)}});
}

void TaskRoutes::Restore(Context& context) {
    if (!AcceptsBody(context)) return;
    const IDList body = DecodeIDList(context.Body());
    // Which images came back and which stayed as they are, and why: a
    // picture saved over a result is never given up for its old original.
    nlohmann::json restored = nlohmann::json::array();
    nlohmann::json refused = nlohmann::json::array();
    for (const auto& outcome : manager_.Restore(body.IDs)) {
        if (outcome.refusal) {
            refused.push_back({{"id", outcome.image->ID}, {"reason", outcome.refusal.Text()}});
        } else {
            restored.push_back(outcome.image->ID);
        }
    }
    context.JSON(200, {{"refused", refused}, {"restored", restored}, {"success", true}});
}

void TaskRoutes::Compress(Context& context) {
    if (!AcceptsBody(context)) return;
    const IDList body = DecodeIDList(context.Body());
    // "again": a result of ours goes back to its original first, which is
    // then compressed under the settings that hold now.
    if (DecodeFlag(context.Body(), "again")) (void)manager_.Restore(body.IDs);
    manager_.Compress(body.IDs);
    context.JSON(200, {{"ack", true}});
}

void TaskRoutes::Pause(Context& context) {
    if (!AcceptsBody(context)) return;
    (void)manager_.Pause();
    context.JSON(200, {{"ack", true}, {"paused", manager_.Paused()}});
}

void TaskRoutes::Resume(Context& context) {
    if (!AcceptsBody(context)) return;
    (void)manager_.Resume();
    context.JSON(200, {{"ack", true}, {"paused", manager_.Paused()}});
}

void TaskRoutes::Stop(Context& context) {
    if (!AcceptsBody(context)) return;
    nlohmann::json stopped = nlohmann::json::array();
    for (const auto& image : manager_.StopWaiting()) stopped.push_back(image->ID);
    context.JSON(200, {{"ack", true}, {"stopped", stopped}});
}

void TaskRoutes::RegisterImages(Context& context) {
    // The list as it stands: the manager's lock only for taking it.
    const std::shared_ptr<const task::ImageList> images = manager_.ImagesSnapshot();
    std::string reply = "{\"files\":";
    AppendTaskImages(reply, *images);
    // So that a page opened while the compressions are paused says so.
    reply += manager_.Paused() ? ",\"paused\":true" : ",\"paused\":false";
    // So that a page opened in the middle of a batch shows how far it got.
    const task::BatchCount batch = manager_.WaitingQueue().Batch();
    reply +=
        ",\"batch\":{\"done\":" + std::to_string(batch.done) + ",\"total\":" + std::to_string(batch.total) + "}}\n";
    context.JSONText(200, std::move(reply));
}

void TaskRoutes::Added(Context& context) {
    const std::vector<std::string> paths = added_ != nullptr ? added_->Paths() : std::vector<std::string>{};
    // Written straight out like the image list: it may hold every image.
    const auto text = [](std::string_view value) {
        return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string encoded = "[";
    std::string shown = "[";
    for (const std::string& path : paths) {
        if (encoded.size() > 1) {
            encoded += ',';
            shown += ',';
        }
        encoded += text(PercentEncodePath(path));
        shown += text(path);
    }
    context.JSONText(200, "{\"encodedPaths\":" + encoded + "],\"paths\":" + shown + "]}\n");
}

void TaskRoutes::Image(Context& context) {
    const auto image = manager_.GetImage(context.Param("id"));
    if (!image) {
        context.AbortWithError(404, "image not found");
        return;
    }
    const std::string type = context.Param("type");
    std::uint32_t box = img::kThumbnailBox;
    if (type == "thumbnail") {
        const std::optional<std::uint32_t> asked = ThumbnailBox(context.Query("size"));
        if (!asked) {
            context.AbortWithError(400, fmt::format("size must be a whole number of pixels from {} to {}",
                                                    img::kSmallestThumbnailBox, img::kThumbnailBox));
            return;
        }
        box = *asked;
    }
    PreparedFile file;
    bool changed = false;
    {
        // The image's lock only while its file is chosen and opened: a
        // compression or restore of it waits for that, and it waits for them.
        // The image only ever changes by rename, so the open file keeps the
        // content it had, and the reply goes out without the lock: a client
        // that reads slowly holds up nobody else.
        const util::MutexLock lock(image->Lock());
        // Another velk may have restored or compressed the file meanwhile.
        changed = task::LookAgain(*image, cache_);
        if (type == "original") {
            file = PrepareStaticFile(context.Req(), image->OriginalImagePath());
        } else if (type == "thumbnail") {
            const util::Result<std::string> thumbnail = cache_.Thumbnail(image->OriginalImagePath(), box);
            if (!thumbnail) {
                WebLog().Warning("{} {}", image->OriginalImagePath(), thumbnail.Error().Text());
                file = PrepareStaticFile(context.Req(), image->OriginalImagePath());
            } else {
                file = PrepareStaticFile(context.Req(), *thumbnail);
            }
        } else if (type == "compressed") {
            const std::string compressed = image->CompressedImagePath();
            if (compressed.empty()) {
                context.AbortWithError(404, "image not compressed");
                return;
            }
            file = PrepareStaticFile(context.Req(), compressed);
        } else {
            context.AbortWithError(404, "unknown image type");
            return;
        }
    }
    // After the lock is let go: the manager takes it itself, and every page hears of it.
    if (changed) manager_.ChangedElsewhere({image});
    SendPreparedFile(context, file);
}

}  // namespace web
