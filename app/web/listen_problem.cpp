/*
 * Turns a failed listen into one line of advice by testing causes in order: the port's range,
 * three error codes, then a general message that quotes the failure's own text. The range test
 * needs no error code, and its result carries none; the others pass the original code on to the
 * caller.
 */
#include "app/web/listen_problem.hpp"

#include <fmt/format.h>

namespace web {

util::Error ExplainListenFailure(const util::Error& failure, std::string_view host, std::int64_t port) {
    const std::error_code code = failure.Code();
    // 70000 stops here and is quoted as given; 80 passes and is judged by the error code.
    if (port < 0 || port > 65535) {
        return util::Error(fmt::format("{} is not a valid port — choose one from 1024 to 65535 with -port", port));
    }
    if (code == std::errc::address_in_use) {
        return util::Error(
            fmt::format("port {} is already in use — is velk already running? Choose another with -port", port), code);
    }
    if (code == std::errc::permission_denied) {
        return util::Error(fmt::format("port {} needs privileges this account does not have (ports below 1024 "
                                       "do) — choose one from 1024 to 65535 with -port",
                                       port),
                           code);
    }
    if (code == std::errc::address_not_available) {
        return util::Error(fmt::format("{} is not an address of this machine — give one of its addresses with "
                                       "-host, or leave -host out",
                                       host),
                           code);
    }
    return util::Error(fmt::format("cannot listen on {}:{}: {} — check -host and -port", host, port, failure.Text()),
                       code);
}

}  // namespace web
