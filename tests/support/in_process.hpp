#pragma once
// Serves one request through the whole request pipeline (guard, router,
// handler, recovery, request log) in this process, into a channel that
// records the reply as a client would have read it.
#include <string>
#include <utility>
#include <vector>

#include "app/web/server_core.hpp"
#include "tests/support/http_client.hpp"

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Host is 127.0.0.1:8080 unless headers name another.
HttpReply ServeInProcess(const web::ServerCore& core, const std::string& method, const std::string& target,
                         const std::string& body = "", const HeaderList& headers = {});

}  // namespace testing_support
