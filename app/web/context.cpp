/*
 * Gives a handler read access to one request and sends its single reply through the channel.
 * Replies held in memory all end in finish, which sets version, connection and length and records
 * status, size and outcome. File ranges and connection hand-overs bypass finish and update the
 * state themselves. In each case replied_ is what stops a second answer.
 */
#include "app/web/context.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/util/panic_if.hpp"
#include "app/web/query.hpp"
#include "app/web/reply_channel.hpp"
#include "app/web/request.hpp"

namespace web {

// The request and the channel are kept by reference and must outlive this object.
Context::Context(const Request& request, std::string path, Params params, std::string clientAddress,
                 ReplyChannel& channel)
    : request_(request),
      path_(std::move(path)),
      params_(std::move(params)),
      clientAddress_(std::move(clientAddress)),
      channel_(channel) {}

// A parameter that is present but empty looks the same as a missing one.
std::string Context::Param(std::string_view name) const {
    for (const auto& [key, value] : params_) {
        if (key == name) return value;
    }
    return {};
}

std::optional<std::string> Context::Query(std::string_view name) const {
    const std::string_view target(request_.target().data(), request_.target().size());
    return QueryValue(target, name);
}

// A view into the request, valid only while the request's body stays in place.
std::string_view Context::Body() const { return request_.body(); }

std::optional<std::string_view> Context::Header(std::string_view name) const {
    // Beast compares field names without regard to case.
    const auto found = request_.find(boost::beast::string_view(name.data(), name.size()));
    if (found == request_.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

template <class Response>
void Context::finish(Response& response) {
    // A handler replies once; a second reply would corrupt the connection.
    util::PanicIf(replied_, std::string_view("reply already sent"));
    // Set before sending, so a failed send also counts as the one reply; broken_ records the
    // failure.
    replied_ = true;
    status_ = response.result_int();
    replyBytes_ = response.body().size();
    response.version(request_.version());
    // The version is set first because Beast writes the Connection header according to it: closing
    // has to be spelt out for HTTP/1.1, staying open for HTTP/1.0.
    response.keep_alive(request_.keep_alive() && !closing_);
    // Derives the length header from the body, so it must follow the last change to the body.
    response.prepare_payload();
    broken_ = !channel_.Send(response);
}

void Context::JSON(unsigned status, const nlohmann::json& body) {
    // File names are bytes; text that is not UTF-8 is sent with U+FFFD in its place.
    Text(status, "application/json; charset=utf-8",
         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void Context::JSONText(unsigned status, std::string body) {
    Text(status, "application/json; charset=utf-8", std::move(body));
}

void Context::Text(unsigned status, std::string_view contentType, std::string body) {
    StringResponse response{static_cast<http::status>(status), request_.version()};
    response.set(http::field::content_type, boost::beast::string_view(contentType.data(), contentType.size()));
    response.body() = std::move(body);
    finish(response);
}

void Context::Reply(unsigned status, std::span<const HeaderField> headers, std::string body) {
    StringResponse response{static_cast<http::status>(status), request_.version()};
    for (const auto& [name, value] : headers) {
        // set replaces an earlier field, so of two headers with the same name the last one stays.
        response.set(boost::beast::string_view(name.data(), name.size()),
                     boost::beast::string_view(value.data(), value.size()));
    }
    response.body() = std::move(body);
    finish(response);
}

void Context::Status(unsigned status) {
    StringResponse response{static_cast<http::status>(status), request_.version()};
    finish(response);
}

void Context::AbortWithError(unsigned status, std::string error) {
    // The text is kept for Errors() and is not put in the reply.
    errors_.push_back(std::move(error));
    Status(status);
}

void Context::Redirect(unsigned status, std::string location) {
    // CR LF in a header would let whoever chose the location write headers
    // of their own (a cookie for this host, say).
    if (std::any_of(location.begin(), location.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        Text(400, "text/plain; charset=utf-8", "400 Bad Request\n");
        return;
    }
    StringResponse response{static_cast<http::status>(status), request_.version()};
    response.set(http::field::location, location);
    finish(response);
}

void Context::SendFileRange(const FileReply& reply, int fd) {
    util::PanicIf(replied_, std::string_view("reply already sent"));
    replied_ = true;
    status_ = reply.status;
    broken_ = !channel_.SendFile(reply, request_.keep_alive() && !closing_, fd);
}

std::optional<HandedOver> Context::TakeConnection() {
    if (replied_) return std::nullopt;
    auto connection = channel_.TakeConnection();
    // When the channel gives no connection, nothing changes here and the handler can still reply
    // normally.
    if (connection) {
        replied_ = true;
        handedOver_ = true;
        status_ = 101;
        // The callback is copied into the hand-over, so one set through OnLateStatus afterwards
        // would not reach it.
        connection->reportStatus = lateStatus_;
    }
    return connection;
}

}  // namespace web
