/*
 * Builds an HTTP/1.1 request in memory, passes it to web::ServeRequest with a fixed loopback peer,
 * and returns what the channel recorded. The channel is made afresh for the call, so no status,
 * header or body carries over from an earlier one. Replies sent from memory and replies sent from
 * an open file end in the same HttpReply, so callers check both alike.
 */
#include "tests/support/in_process.hpp"

#include "app/util/fd.hpp"
#include "app/web/reply_channel.hpp"
#include "app/web/request.hpp"
#include "app/web/request_pipeline.hpp"

namespace testing_support {
namespace {

class RecordedReply final : public web::ReplyChannel {
public:
    HttpReply reply;

    bool Send(web::StringResponse& response) override {
        reply.status = response.result_int();
        for (const auto& field : response)
            reply.AddHeader(std::string(field.name_string()), std::string(field.value()));
        reply.body = response.body();
        return true;
    }
    bool SendFile(const web::FileReply& file, bool, int fd) override {
        reply.status = file.status;
        if (!file.contentType.empty()) reply.headers["content-type"] = file.contentType;
        if (!file.lastModified.empty()) reply.headers["last-modified"] = file.lastModified;
        if (!file.contentRange.empty()) reply.headers["content-range"] = file.contentRange;
        // The body takes its full length before the read, and the send succeeds only when ReadAt
        // returns exactly that length.
        reply.body.assign(file.length, '\0');
        return util::ReadAt(fd, reply.body, static_cast<off_t>(file.offset)) == static_cast<ssize_t>(file.length);
    }
};

}  // namespace

HttpReply ServeInProcess(const web::ServerCore& core, const std::string& method, const std::string& target,
                         const std::string& body, const HeaderList& headers) {
    web::Request request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(web::http::field::host, "127.0.0.1:8080");
    // Set after the default host, so a host among the headers replaces it.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    // Follows the body, as it derives Content-Length from it.
    request.prepare_payload();
    RecordedReply channel;
    (void)web::ServeRequest(
        core, request, web::Peer{"127.0.0.1", "127.0.0.1:5000", web::PeerTrust::SameAccount, "127.0.0.1"}, channel);
    return channel.reply;
}

}  // namespace testing_support
