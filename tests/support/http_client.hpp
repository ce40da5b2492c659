#pragma once
// A small blocking HTTP/1.1 client for tests that talk to a server on loopback.
#include <cctype>
#include <chrono>
#include <map>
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

// Polls GET /info until the server answers; false on timeout.
bool WaitUntilServing(int port, std::chrono::milliseconds timeout);

}  // namespace testing_support
