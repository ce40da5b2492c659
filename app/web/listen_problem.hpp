#pragma once
// What the person who started the service is told when it cannot listen: one
// line that says what is wrong with -host or -port and what to do instead.
#include <cstdint>
#include <string_view>

#include "app/util/error.hpp"

namespace web {

// failure: what HttpServer::Listen returned for host and port (set).
util::Error ExplainListenFailure(const util::Error& failure, std::string_view host, std::int64_t port);

}  // namespace web
