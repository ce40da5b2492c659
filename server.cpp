// velk: a local image-compression service. Start-up reads the environment and
// the options, sets up logging, makes every part of the service and hands
// each the parts it uses, announces itself and serves HTTP until a stop
// signal (or a failure to accept) comes; then it stops in order. Given the
// word "compress", "watch", "forget" or "cache", it runs that one-shot command
// instead (app/cli); -h and "help" print how to call it. A failure that reaches this level ends the process with
// status 2; one at start-up (the cache or tools folder, the debug log, the
// port) is one line that says what to do.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/ip/address.hpp>

#include "app/cfg/cfg.hpp"
#include "app/cfg/options.hpp"
#include "app/cfg/version.hpp"
#include "app/cli/cache_command.hpp"
#include "app/cli/command_line.hpp"
#include "app/cli/compress_command.hpp"
#include "app/cli/watch_command.hpp"
#include "app/img/compress.hpp"
#include "app/task/added_paths.hpp"
#include "app/task/cache.hpp"
#include "app/task/content_store.hpp"
#include "app/task/disk_follower.hpp"
#include "app/task/engine.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/cache_folder.hpp"
#include "app/util/failure.hpp"
#include "app/util/log.hpp"
#include "app/util/panic_if.hpp"
#include "app/util/private_files.hpp"
#include "app/util/stop_signals.hpp"
#include "app/util/thread_annotations.hpp"
#include "app/watch/folder_watcher.hpp"
#include "app/watch/watch_book.hpp"
#include "app/web/access_token.hpp"
#include "app/web/browse.hpp"
#include "app/web/embedded_files.hpp"
#include "app/web/http_server.hpp"
#include "app/web/listen_problem.hpp"
#include "app/web/page.hpp"
#include "app/web/routes.hpp"
#include "app/web/settings_routes.hpp"
#include "app/web/task.hpp"
#include "app/web/watch_routes.hpp"
#include "app/web/ws.hpp"

namespace {

const util::Logger& MainLog() {
    static const util::Logger logger("main");
    return logger;
}

// Empty when the folder velk started in has gone: a relative folder then stays
// as given.
std::string WorkingFolder() {
    std::string folder(4096, '\0');
    if (::getcwd(folder.data(), folder.size()) == nullptr) return {};
    folder.resize(folder.find('\0'));
    return folder;
}

// Neither variable gives the cache a home: its default folder is under /tmp.
void WarnCacheMayVanish(const conf::cfg& config) {
    MainLog().Warning("neither XDG_DATA_HOME nor HOME is set: backups go to {}, which a reboot may empty",
                      config.CacheDir);
}

// The service runs without them (restores, the list and the page work), but
// every compression that needs one fails: say so once, at the start.
void WarnOfMissingTools(const std::string& folder, const std::vector<std::string>& missing) {
    if (missing.empty()) return;
    MainLog().Warning(
        "the tools folder {} lacks {}: compressions that need {} fail — put {} there or give the "
        "folder that holds them with -binDir",
        folder, fmt::join(missing, ", "), missing.size() == 1 ? "it" : "them", missing.size() == 1 ? "it" : "them");
}

// cacheMayVanish: the default cache folder is under /tmp.
void AnnounceStart(const conf::cfg& config, std::int64_t port, bool cacheMayVanish, const img::ToolRunner& tools,
                   const std::vector<std::string>& missingTools) {
    MainLog().Notice("{}", conf::GoSyntax(config));
    MainLog().Notice("Server Starting...");
    MainLog().Notice("port={}", port);
    if (cacheMayVanish) WarnCacheMayVanish(config);
    WarnOfMissingTools(tools.Folder(), missingTools);
}

// The debug log is the one file a start-up in debug mode cannot do without.
util::Error LogProblem(util::Error error) {
    if (!error) return error;
    return util::Error(fmt::format("the debug log cannot be opened ({}) — remove what stands in its place, or "
                                   "unset velk_debug",
                                   error.Text()),
                       error.Code());
}

// In debug mode the HTTP layer tells on the error console how it is set up.
void PrintDebugNotices(const web::Router& router, std::string_view address) {
    std::string notices = "[velk-debug] [WARNING] Running in \"debug\" mode. Unset velk_debug to run quietly.\n";
    for (const auto& route : router.Routes()) {
        notices += fmt::format("[velk-debug] {:<6} {:<25} --> {}\n", route.method, route.pattern, route.handlerName);
    }
    notices += fmt::format("[velk-debug] Listening and serving HTTP on {}\n", address);
    std::fputs(notices.c_str(), stderr);
}

// How far the address the service listens on reaches.
enum class Reach { Loopback, EveryAddress, Network };

Reach ReachOf(std::string_view host) {
    if (host.empty()) return Reach::EveryAddress;
    if (host == "localhost") return Reach::Loopback;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string{host}, ec);
    if (ec) return Reach::Network;
    if (address.is_unspecified()) return Reach::EveryAddress;
    return address.is_loopback() ? Reach::Loopback : Reach::Network;
}

std::string Bracketed(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

// For the person who started it, after the banner: where the page is, once
// the port takes connections. A line of its own, not a log record, so that
// the banner and the records read as they always have. Off the loopback the
// page needs the token: the link carries it, and sets it as a cookie.
void TellWhereToOpen(std::string_view host, std::uint16_t port, const web::AccessToken& token) {
    std::string lines;
    switch (ReachOf(host)) {
        case Reach::Loopback:
            lines = fmt::format("velk is ready: open http://{}:{}/\n", Bracketed(std::string{host}), port);
            break;
        case Reach::Network:
            lines = fmt::format("velk is ready: open http://{}:{}/?token={}\n", Bracketed(std::string{host}), port,
                                token.Text());
            break;
        case Reach::EveryAddress: {
            // The loopback reaches it, and is what the Host guard expects.
            const std::string loopback = host == "::" ? "[::1]" : "127.0.0.1";
            lines = fmt::format("velk is ready: open http://{}:{}/\n", loopback, port);
            lines += fmt::format(
                "velk: from another machine, open http://ADDRESS:{}/?token={} "
                "(ADDRESS: this machine's address there)\n",
                port, token.Text());
            break;
        }
    }
    util::ServiceLog().WriteRaw(lines);
}

// The token that peers off the loopback must show; the service does not start
// without one it can trust.
web::AccessToken LoadAccessToken(const task::Cache& cache) {
    const util::Result<util::PrivateFolder> folder = cache.OpenRoot();
    util::PanicIf(folder.Error());
    util::Result<web::AccessToken> token = web::AccessToken::LoadOrMake(*folder);
    util::PanicIf(token.Error());
    return std::move(token).Value();
}

// Accepting failed for good: the service stops as if asked to, then dies of it.
class ServeFailure {
public:
    void Set(util::Error error) {
        const util::MutexLock lock(mutex_);
        error_ = std::move(error);
    }
    util::Error Get() const {
        const util::MutexLock lock(mutex_);
        return error_;
    }

private:
    mutable util::Mutex mutex_;
    util::Error error_ VELK_GUARDED_BY(mutex_);
};

int Run(int argc, char** argv, util::StopSignals& signals) {
    conf::cfg config = conf::MakeDefault(conf::ProcessEnvironment(), conf::RunningExecutableFolder());
    (void)MainLog();

    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto parsed = conf::ParseOptions(arguments, argc > 0 ? argv[0] : "velk");
    if (const auto* refused = std::get_if<conf::OptionsRefused>(&parsed)) {
        std::fputs(refused->message.c_str(), stderr);
        return 2;
    }
    const auto& options = std::get<conf::Options>(parsed);
    const std::string_view program = argc > 0 ? argv[0] : "velk";
    if (options.help) {
        std::fputs(cli::HelpText(program).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(fmt::format("velk {}\n", conf::Version()).c_str(), stdout);
        return 0;
    }
    conf::ApplyOptions(config, options, WorkingFolder());
    // The debug log names the user's files: it lives in the private cache
    // folder, so the cache folder must be known first.
    const bool cacheMayVanish = options.cacheDir.empty() && !conf::PersistentDataFolder(conf::ProcessEnvironment());
    if (!options.words.empty()) {
        const std::string& command = options.words.front();
        // Help needs no cache folder: it is read before anything is looked at.
        if (const auto asked = cli::AskedForHelp(options.words, program)) {
            if (const auto* help = std::get_if<cli::HelpAsked>(&*asked)) {
                std::fputs(help->text.c_str(), stdout);
                return 0;
            }
            std::fputs(std::get<cli::CommandRefused>(*asked).message.c_str(), stderr);
            return 2;
        }
        if (!cli::IsCommand(command)) {
            std::fputs(cli::RefuseCommand(command, program).message.c_str(), stderr);
            return 2;
        }
        // Without a cache no image may be touched: the command fails as a
        // whole, as it would image by image.
        if (const util::Error problem = util::CacheFolderProblem(config.CacheDir)) {
            std::fputs(fmt::format("velk: {}\n", problem.Text()).c_str(), stderr);
            return 1;
        }
        // The command's standard output is its report: the records go aside.
        util::PanicIf(LogProblem(util::SetupCommandLog(config.Debug, config.CacheDir)));
        if (cacheMayVanish) WarnCacheMayVanish(config);
        const auto words = std::span(options.words).subspan(1);
        if (command == "cache") return cli::RunCache(config, words, program);
        if (command == "forget") return cli::RunForget(config, words, program);
        if (command == "watch") return cli::RunWatch(config, words, program, signals);
        return cli::RunCompress(config, words, program, signals);
    }

    util::PanicIf(util::CacheFolderProblem(config.CacheDir));
    util::PanicIf(LogProblem(util::SetupServiceLog(config.Debug, config.CacheDir)));

    // Each part is made after the parts it uses and goes before them.
    util::PanicIf(img::ToolRunner(config.BinDir).FolderProblem());
    web::AccessToken token = LoadAccessToken(task::Cache(config.CacheDir));
    web::EventHub events;
    task::EngineOptions engineOptions;
    engineOptions.remember = task::EngineOptions::Remember::List;
    task::Engine engine(config.CacheDir, config.BinDir, events, engineOptions);
    img::ToolRunner& tools = engine.Tools();
    const task::Cache& cache = engine.Cache();
    task::TaskManager& manager = engine.Manager();
    // What another velk on the same cache does to the images shows up.
    util::Result<std::unique_ptr<task::DiskFollower>> follower = task::DiskFollower::Start(manager, cache);
    if (!follower) MainLog().Warning("changes made by other velk processes will not show: {}", follower.Error().Text());
    // Watched folders resume here: their images join the list as the walks find them.
    watch::WatchBook watchBook(cache);
    web::WatchRelay watchRelay(events);
    watch::WatcherOptions watchOptions;
    watchOptions.settle = config.Settle;
    watch::FolderWatcher watcher(manager, cache, &watchBook, watchRelay, watchOptions);
    const util::Error watching = watcher.Start();
    if (watching) MainLog().Warning("folders cannot be watched: {}", watching.Text());
    web::WatchRoutes watchRoutes(watcher, manager);
    web::TaskRoutes taskRoutes(manager, cache, engine.Added());
    const web::WebPage page(web::EmbeddedFiles());
    const web::FolderBrowser browser(web::HomeFolder());
    const web::SettingsRoutes settingsRoutes(engine.Settings());
    web::Router router = web::MakeRouter(taskRoutes, events, page, browser, &settingsRoutes, &watchRoutes);
    if (config.Debug) PrintDebugNotices(router, fmt::format("{}:{}", options.host, options.port));
    web::HttpServer server(std::move(router), web::HostGuard(options.host, 0, options.allowOrigins));
    server.AcceptToken(token);

    AnnounceStart(config, options.port, cacheMayVanish, tools, tools.MissingTools());
    if (util::Error error = server.Listen(options.host, options.port)) {
        util::PanicIf(web::ExplainListenFailure(error, options.host, options.port));
    }
    const std::uint16_t listeningPort = server.Port();
    ServeFailure failure;
    server.Start([&failure](util::Error error) {
        failure.Set(std::move(error));
        util::StopSignals::Request();
    });
    TellWhereToOpen(options.host, listeningPort, token);

    (void)signals.Wait();
    signals.DieOnTheNext();
    MainLog().Notice("Server Stopping...");
    // The port first, so that nothing new arrives; then the compressions,
    // whose tools are ended (each image stays as it was); then the live
    // connections, and last the requests still being answered.
    server.StopAccepting();
    tools.Stop();
    watcher.Stop();
    if (follower) (*follower)->Stop();
    manager.Stop();
    events.Stop();
    server.Stop();
    util::PanicIf(failure.Get());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A few malloc arenas, not glibc's eight per core: each compression runs
    // on a thread of its own, and a batch of a hundred thousand left some
    // forty megabytes resident in the arenas of threads long gone.
    ::mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
    // And each grows by some megabytes at a time, not by 128 KiB: an include
    // of a hundred thousand records grew its arena some seven hundred times,
    // a system call each. What is not touched costs no memory.
    ::mallopt(M_TOP_PAD, 16 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
    // A client that goes away in the middle of a file must cost us that
    // reply only: sendfile has no per-call way to refuse the signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so that every thread leaves the stop signals to us.
    util::StopSignals signals;
    try {
        return Run(argc, argv, signals);
    } catch (const std::exception& failure) {
        util::DieOfFailure(failure);
    }
}
