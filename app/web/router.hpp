#pragma once
// Routes by method and path with named segments (":id"). Built once at
// start-up and only read afterwards, so lookups need no lock.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class Context;
using Handler = std::function<void(Context&)>;
using Params = std::vector<std::pair<std::string, std::string>>;

// Where a route's handler runs. A handler that may block (a file, a folder,
// the manager's or an image's lock) runs on the server's handler pool; one
// that only looks at memory and answers at once may run on the I/O thread of
// its connection, and must then never block.
enum class Runs { OnPool, OnIoThread };

class Router {
public:
    struct Route {
        std::string method;
        std::string pattern;
        std::string handlerName;
        Handler handler;
        Runs runs = Runs::OnPool;
    };

    struct Lookup {
        enum class Outcome { Found, RedirectTrailingSlash, NotFound };
        Outcome outcome = Outcome::NotFound;
        const Route* route = nullptr;
        Params params;
        std::string redirectPath;  // with RedirectTrailingSlash
    };

    void Handle(std::string method, std::string pattern, std::string handlerName, Handler handler,
                Runs runs = Runs::OnPool);

    // path: the percent-decoded path of the request.
    Lookup Find(std::string_view method, std::string_view path) const;

    const std::vector<Route>& Routes() const { return routes_; }

private:
    std::optional<Params> Match(const Route& route, std::string_view path) const;
    std::vector<Route> routes_;
};

// Percent-decodes a URL path; nullopt when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view rawPath);

}  // namespace web
