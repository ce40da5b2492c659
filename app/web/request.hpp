#pragma once
// A request as the HTTP layer read it, and the replies it writes: Beast's
// messages, under names of our own so that a header can declare them without
// including Beast (a handler compiles without it).
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace web {

namespace http = boost::beast::http;

class Request : public http::request<http::string_body> {
public:
    using Message = http::request<http::string_body>;
    using Message::Message;
    Request() = default;
    explicit Request(Message&& read) : Message(std::move(read)) {}
};

using StringResponse = http::response<http::string_body>;

}  // namespace web
