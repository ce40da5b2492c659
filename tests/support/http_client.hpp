#pragma once
// A small blocking HTTP/1.1 client for tests that talk to a server on loopback.
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string Header(const std::string& lowerName) const {
        const auto found = headers.find(lowerName);
        return found == headers.end() ? std::string{} : found->second;
    }
    // Keeps a header as received, under its lower-cased name.
    void AddHeader(std::string name, std::string value) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = std::move(value);
    }
};

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    // Extra headers; Host defaults to 127.0.0.1:port unless given here.
    std::vector<std::pair<std::string, std::string>> headers;
    // How long the whole call may take before it throws.
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
    // Where the server is; Host names it too unless given above.
    std::string address = "127.0.0.1";
};

// One request on a new connection. Throws when the server cannot be reached.
HttpReply Request(int port, const HttpCall& call);
inline HttpReply Get(int port, const std::string& target) { return Request(port, HttpCall{"GET", target, {}, {}}); }
inline HttpReply Post(int port, const std::string& target, const std::string& body) {
    return Request(port, HttpCall{"POST", target, body, {}});
}

// One kept-alive connection for several requests in turn; call.deadline and
// call.address are the connection's, from its first call.
class HttpConnection {
public:
    // Connects; throws when the server cannot be reached. Past the deadline
    // every call on the connection fails.
    HttpConnection(int port, std::chrono::milliseconds deadline, const std::string& address = "127.0.0.1");
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // The reply to one request, which asks to keep the connection; throws
    // when the connection fails.
    HttpReply Call(const HttpCall& call);
    // Whether the server said it keeps the connection after the last reply.
    bool KeptAlive() const { return keptAlive_; }

private:
    friend HttpReply Request(int port, const HttpCall& call);
    HttpReply exchange(const HttpCall& call, bool keepAlive);

    struct Io;
    std::unique_ptr<Io> io_;
    int port_;
    bool keptAlive_ = true;
};

// Polls GET /info until the server answers; false on timeout.
bool WaitUntilServing(int port, std::chrono::milliseconds timeout);

}  // namespace testing_support
