#include "app/web/task.hpp"

#include <mutex>

#include "app/util/log.hpp"
#include "app/web/request_body.hpp"
#include "app/web/static_file.hpp"

namespace web {
namespace {

const util::Logger& WebLog() {
    static const util::Logger logger("web");
    return logger;
}

task::TaskManager& Manager() { return *task::Manager; }

// Answers 415 and gives false when the body is not JSON.
bool AcceptsBody(Context& context) {
    const Request& request = context.Req();
    const auto found = request.find(http::field::content_type);
    std::optional<std::string_view> type;
    if (found != request.end()) type = std::string_view(found->value().data(), found->value().size());
    if (IsJsonContentType(type)) return true;
    context.Text(415, "text/plain; charset=utf-8", "415 Unsupported Media Type\n");
    return false;
}

}  // namespace

nlohmann::json jsonableTaskImages(const task::ImageList& images) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& image : images) {
        nlohmann::json record{{"id", image->ID}, {"path", image->Path}, {"originalSize", image->OriginalSize}};
        if (image->IsCompressed()) record["compressedSize"] = image->CompressedSize.load();
        records.push_back(std::move(record));
    }
    return records;
}

void Include(Context& context) {
    if (!AcceptsBody(context)) return;
    const PathList body = DecodePathList(context.Req().body());
    context.JSON(200, {{"files", jsonableTaskImages(Manager().Include(body.Paths))}});
}

void Remove(Context& context) {
    if (!AcceptsBody(context)) return;
    const IDList body = DecodeIDList(context.Req().body());
    Manager().Remove(body.IDs);
    context.JSON(200, {{"success", true}});
}

void Restore(Context& context) {
    if (!AcceptsBody(context)) return;
    const IDList body = DecodeIDList(context.Req().body());
    Manager().Restore(body.IDs);
    context.JSON(200, {{"success", true}});
}

void Compress(Context& context) {
    if (!AcceptsBody(context)) return;
    const IDList body = DecodeIDList(context.Req().body());
    Manager().Compress(body.IDs);
    context.JSON(200, {{"ack", true}});
}

void RegisterImages(Context& context) { context.JSON(200, {{"files", jsonableTaskImages(Manager().Images())}}); }

void Image(Context& context) {
    const auto image = Manager().GetImage(context.Param("id"));
    if (!image) {
        context.AbortWithError(404, "image not found");
        return;
    }
    const std::string type = context.Param("type");
    PreparedFile file;
    {
        // The image's lock only while its file is chosen and opened: a
        // compression or restore of it waits for that, and it waits for them.
        // The image only ever changes by rename, so the open file keeps the
        // content it had, and the reply goes out without the lock: a client
        // that reads slowly holds up nobody else.
        const std::scoped_lock lock(*image);
        if (type == "original") {
            file = PrepareStaticFile(context.Req(), image->OriginalImagePath());
        } else if (type == "thumbnail") {
            const task::PathResult thumbnail = image->ThumbnailImagePath();
            if (thumbnail.error) {
                WebLog().Warning("{} {}", image->OriginalImagePath(), thumbnail.error.Text());
                file = PrepareStaticFile(context.Req(), image->OriginalImagePath());
            } else {
                file = PrepareStaticFile(context.Req(), thumbnail.path);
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
    SendPreparedFile(context, file);
}

}  // namespace web
