#include "app/web/task.hpp"

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/task/cache_upkeep.hpp"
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

}  // namespace

std::string jsonableTaskImages(const task::ImageList& images) {
    // Written straight out, record by record, as the library would write the
    // same values (compact, keys in byte order, text that is not UTF-8 with
    // U+FFFD): a tree of twenty thousand records first would cost ten times
    // the reply, for every client asking at once.
    const auto text = [](std::string_view value) {
        return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string records = "[";
    records.reserve(images.size() * 128 + 2);
    for (const auto& image : images) {
        if (records.size() > 1) records += ',';
        records += '{';
        if (image->IsCompressed()) records += fmt::format("\"compressedSize\":{},", image->CompressedSize.load());
        // Where the image stands, so that a page opened in the middle of a
        // batch shows it as one that saw every event would.
        const task::ImageState state = image->State();
        if (const std::string_view word = FailureWord(*image); !word.empty()) {
            records += fmt::format("\"error\":{},", text(word));
        }
        // Why it failed or stayed as it was, as a code and in words.
        const task::FailureReason reason = image->LastFailure();
        records += fmt::format("\"id\":{},", text(image->ID));
        if (reason != task::FailureReason::None) {
            records += fmt::format("\"message\":{},", text(task::ReasonMessage(reason)));
        }
        // Kept compressed: its original is no longer in the cache.
        if (image->OriginalLetGo()) records += "\"originalLetGo\":true,";
        records += fmt::format("\"originalSize\":{},\"path\":{},", image->OriginalSize.load(), text(image->Path));
        if (reason != task::FailureReason::None) {
            records += fmt::format("\"reason\":{},", text(task::ReasonCode(reason)));
        }
        records += fmt::format("\"state\":{}}}", text(task::StateName(state)));
    }
    records += ']';
    return records;
}

void TaskRoutes::Include(Context& context) {
    if (!AcceptsBody(context)) return;
    const PathList body = DecodePathList(context.Body());
    std::vector<util::WalkProblem> problems;
    const task::ImageList added = manager_.Include(body.Paths.Strings(), {}, &problems);
    // A walk cut short by the system's limits found an arbitrary part of the
    // folder: that is said, not answered as a folder without new images.
    for (const auto& problem : problems) {
        const int code = problem.error.Code().value();
        if (code == EMFILE || code == ENFILE || code == ENOMEM) {
            context.JSON(503, {{"error", problem.error.Text() + ": the folder was not searched whole; try again"}});
            return;
        }
    }
    std::string reply = "{\"files\":" + jsonableTaskImages(added);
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
    context.JSONText(200, reply + "}\n");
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
    manager_.Compress(body.IDs);
    context.JSON(200, {{"ack", true}});
}

void TaskRoutes::RegisterImages(Context& context) {
    context.JSONText(200, "{\"files\":" + jsonableTaskImages(manager_.Images()) + "}\n");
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
        changed = image->LookAgain(cache_);
        if (type == "original") {
            file = PrepareStaticFile(context.Req(), image->OriginalImagePath());
        } else if (type == "thumbnail") {
            const util::Result<std::string> thumbnail = image->ThumbnailImagePath(cache_);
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
