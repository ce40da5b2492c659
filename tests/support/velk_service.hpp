#pragma once
// The real velk binary for a test: its own folder of images (its working
// directory), a private cache, fake tools, and a free loopback port.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace testing_support {

struct VelkService {
    TempDir images;
    TempDir cache;
    FakeTools tools;
    int port = FreePort();
    // Given to the binary after the usual ones (-host, say).
    std::vector<std::string> extraArguments;
    // Put before the binary: a command that runs it (setpriv, as another account).
    std::vector<std::string> launcher;
    // Runs it in debug mode (velk_debug set): its console then has the debug
    // records too (the WebSocket's and each compression's start).
    bool debug = false;
    std::unique_ptr<ChildProcess> process;

    // Starts the binary and waits until it answers; a test fails otherwise.
    // toolsFolder: where the tools are, when not the fake ones.
    void Start(const std::string& toolsFolder = {});
    // How many times the text occurs in what the service wrote to its console.
    int Count(const std::string& text) const;
    // Waits until the console holds the text count times; false on timeout.
    bool WaitForCount(const std::string& text, int count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

}  // namespace testing_support
