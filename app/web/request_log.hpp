#pragma once
// The lines the HTTP layer writes to the log writer: one per finished request,
// an "Error #NN" line per attached error, and the panic-recovery message.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct RequestRecord {
    std::chrono::system_clock::time_point finished;
    unsigned status = 0;
    std::chrono::nanoseconds taken{0};
    std::string clientAddress;
    std::string method;
    std::string path;
    std::vector<std::string> errors;
};

std::string FormatRequestLog(const RequestRecord& record);

// "2026/12/14 05:46:20 Panic recovery -> TEXT\nTRACE\n"
std::string FormatRecovery(std::chrono::system_clock::time_point when, std::string_view text, std::string_view trace);

// Go's way of writing a duration: "850ns", "12.5µs", "3.2ms", "1.5s".
std::string FormatDuration(std::chrono::nanoseconds taken);

}  // namespace web
