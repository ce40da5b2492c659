#pragma once
// One request as a handler sees it: the request, its route parameters, and
// the means to reply. A reply is handed to the connection, which writes it
// once the handler has returned: no handler waits for a client, and none
// holds a lock while its reply travels. Neither Beast nor Asio is needed to use it:
// the request itself (request.hpp) and the channel (reply_channel.hpp) are
// only declared here.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/web/router.hpp"

namespace web {

class Request;
class ReplyChannel;
struct HandedOver;

// The head of a reply whose body is a stretch of an open file.
struct FileReply {
    unsigned status = 200;
    std::string contentType;   // none when empty
    std::string lastModified;  // an HTTP date
    std::string contentRange;  // none when empty
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // bytes of the file to send; no body for 304
};

using HeaderField = std::pair<std::string_view, std::string_view>;

class Context {
public:
    Context(const Request& request, std::string path, Params params, std::string clientAddress, ReplyChannel& channel);

    // The whole request, for code that includes request.hpp.
    const Request& Req() const { return request_; }
    std::string_view Body() const;
    // The value of the first header field of that name; nullopt when there is none.
    std::optional<std::string_view> Header(std::string_view name) const;
    const std::string& Path() const { return path_; }
    // The value of a route parameter; empty when the route has none of that name.
    std::string Param(std::string_view name) const;
    // The percent-decoded value of the first query parameter of that name
    // ("+" reads as a space); nullopt when the query has none.
    std::optional<std::string> Query(std::string_view name) const;
    const std::string& ClientAddress() const { return clientAddress_; }

    // Compact JSON with sorted keys and a line feed, as application/json.
    void JSON(unsigned status, const nlohmann::json& body);
    // JSON already written out (compact, ending with a line feed).
    void JSONText(unsigned status, std::string body);
    void Text(unsigned status, std::string_view contentType, std::string body);
    // A reply with these header fields (name, value) and body, sent as given.
    void Reply(unsigned status, std::span<const HeaderField> headers, std::string body);
    // A reply with this status and an empty body.
    void Status(unsigned status);
    // An empty reply whose error text follows the request log line.
    void AbortWithError(unsigned status, std::string error);
    // A location holding a control character is never sent: the reply is 400.
    void Redirect(unsigned status, std::string location);
    // The connection closes after the reply (sent with "Connection: close").
    void CloseAfterReply() { closing_ = true; }
    bool Closing() const { return closing_; }
    // Streams reply.length bytes of the open file fd from reply.offset.
    void SendFileRange(const FileReply& reply, int fd);
    // Takes the connection out of the HTTP layer, for a protocol upgrade. The
    // request counts as answered with 101 from then on, until the new owner
    // reports another status through the hand-over.
    std::optional<HandedOver> TakeConnection();
    // How a hand-over reports the status its new owner answered; set by the
    // request pipeline before the handler runs.
    void OnLateStatus(std::function<void(unsigned)> report) { lateStatus_ = std::move(report); }
    bool WasHandedOver() const { return handedOver_; }

    bool Replied() const { return replied_; }
    unsigned StatusCode() const { return status_; }
    bool ReplyBroken() const { return broken_; }
    // Bytes of the reply's body held in memory (a file sent counts none).
    std::size_t ReplyBytes() const { return replyBytes_; }
    const std::vector<std::string>& Errors() const { return errors_; }

private:
    template <class Response>
    void finish(Response& response);

    const Request& request_;
    std::string path_;
    Params params_;
    std::string clientAddress_;
    ReplyChannel& channel_;
    bool replied_ = false;
    bool broken_ = false;
    bool closing_ = false;
    bool handedOver_ = false;
    std::function<void(unsigned)> lateStatus_;
    std::size_t replyBytes_ = 0;
    unsigned status_ = 200;
    std::vector<std::string> errors_;
};

}  // namespace web
