// velk: a local image-compression service. Start-up reads the environment and
// the options, sets up logging, announces itself and serves HTTP until serving
// fails; a failure that reaches this level ends the process with status 2.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/cfg/options.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/child_groups.hpp"
#include "app/util/failure.hpp"
#include "app/util/log.hpp"
#include "app/util/panic_if.hpp"
#include "app/web/http_server.hpp"
#include "app/web/routes.hpp"
#include "app/web/ws.hpp"

namespace {

constexpr const char* kDebugLogFile = "/tmp/log.txt";

const util::Logger& MainLog() {
    static const util::Logger logger("main");
    return logger;
}

void AnnounceStart(std::int64_t port) {
    MainLog().Notice("{}", conf::GoSyntax(conf::Config));
    MainLog().Notice("Server Starting...");
    MainLog().Notice("port={}", port);
}

// In debug mode the HTTP layer tells on the error console how it is set up.
void PrintDebugNotices(const web::Router& router, std::string_view address) {
    std::string notices =
        "[velk-debug] [WARNING] Running in \"debug\" mode. Unset velk_debug to run quietly.\n";
    for (const auto& route : router.Routes()) {
        notices += fmt::format("[velk-debug] {:<6} {:<25} --> {}\n", route.method, route.pattern, route.handlerName);
    }
    notices += fmt::format("[velk-debug] Listening and serving HTTP on {}\n", address);
    std::fputs(notices.c_str(), stderr);
}

void startServer(const std::string& host, std::int64_t port) {
    web::Router router = web::MakeRouter();
    if (conf::Config.Debug) PrintDebugNotices(router, fmt::format("{}:{}", host, port));
    web::HttpServer server(std::move(router), web::HostGuard(host));
    util::PanicIf(server.Listen(host, port));
    util::PanicIf(server.Serve());
}

int Run(int argc, char** argv) {
    conf::Config = conf::MakeDefault(conf::ProcessEnvironment());
    // The manager and its worker exist before anything can reach them; they
    // read CacheDir and BinDir only when they use them, after the options.
    task::Manager = std::make_unique<task::TaskManager>(std::max(1u, std::thread::hardware_concurrency()));
    // The live events hook into the manager before any image can be queued.
    web::StartEvents(*task::Manager);
    (void)MainLog();
    util::PanicIf(util::SetupServiceLog(conf::Config.Debug, kDebugLogFile));

    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = conf::ParseOptions(arguments, argc > 0 ? argv[0] : "velk");
    if (const auto* refused = std::get_if<conf::OptionsRefused>(&parsed)) {
        std::fputs(refused->message.c_str(), stderr);
        return 2;
    }
    const auto& options = std::get<conf::Options>(parsed);
    conf::ApplyOptions(conf::Config, options);

    std::thread([port = options.port] { util::RunOrDie([port] { AnnounceStart(port); }); }).detach();
    startServer(options.host, options.port);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away in the middle of a file must cost us that
    // reply only: sendfile has no per-call way to refuse the signal.
    std::signal(SIGPIPE, SIG_IGN);
    // The image tools we started end with us, however we are asked to end.
    util::ChildGroups::KillAllOnTerminationSignals();
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        util::DieOfFailure(failure);
    }
}
