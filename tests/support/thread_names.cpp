#include "tests/support/thread_names.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

int ThreadsNamed(std::string_view name, pid_t pid) {
    const std::filesystem::path tasks =
        std::filesystem::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid)) / "task";
    std::error_code ec;
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread that ended while the list was read has no name left.
        if (std::getline(comm, line) && line == name) ++count;
    }
    return ec ? -1 : count;
}

}  // namespace testing_support
