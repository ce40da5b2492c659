// The task routes in this process: the routes as start-up wires them, over a
// task manager with fake tools and a private cache, each request served by
// the whole request pipeline (guard, router, handler, recovery, request log)
// into a channel that records the reply instead of a connection.
#include "app/web/task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/task/cache.hpp"
#include "app/util/fd.hpp"
#include "app/util/sys.hpp"
#include "app/web/browse.hpp"
#include "app/web/page.hpp"
#include "app/web/router.hpp"
#include "app/web/routes.hpp"
#include "app/web/server_core.hpp"
#include "app/web/settings_routes.hpp"
#include "app/web/ws.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_pipe.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The bytes member is the whole sample and valid is the length the fake tools cut it to, so a
// compressed image is known in advance: it is the first valid bytes of the sample. Checks of sizes
// and of file contents further down both rest on that.
const testing_support::PaddedImage kPngSample = testing_support::PaddedPng(300);
const testing_support::PaddedImage kJpegSample = testing_support::PaddedJpeg(300);
// These are references into the samples above, not copies. They must stay below them: globals of
// one source file are initialised in the order they are written, so the strings exist by the time
// these names bind to them.
const std::string& kPng = kPngSample.bytes;
const std::string& kJpeg = kJpegSample.bytes;
// Looks like a PNG by its first bytes; nothing can decode it.
const std::string kBrokenPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');

// Keeps what the pipeline writes to the request log.
class StringWriter final : public util::LogWriter {
public:
    // Only a reference is kept, so the string has to outlive the writer. Routes arranges that by
    // declaring logged above requestLog, which is handed the writer.
    explicit StringWriter(std::string& text) : text_(text) {}
    bool Write(std::string_view line) override {
        text_ += line;
        return true;
    }

private:
    std::string& text_;
};

// Passes the worker's events on to the hub and lets a test wait for them.
class Outcomes final : public task::CompressionListener {
public:
    // The next listener is not owned and must outlive this object; in Routes that is the event
    // hub, declared just before it.
    explicit Outcomes(task::CompressionListener& next) : next_(next) {}
    void OnCompressStart(const std::shared_ptr<task::TaskImage>& image) override { next_.OnCompressStart(image); }
    // The hub is told before the end is counted. A test that returns from WaitForEnds therefore
    // knows that the hub has already been given the event, which the opposite order would not
    // promise.
    void OnCompressEnd(const std::shared_ptr<task::TaskImage>& image, const task::CompressionReport& report) override {
        next_.OnCompressEnd(image, report);
        ended();
    }
    // Waits until count compressions have ended since the start.
    bool WaitForEnds(int count) {
        std::unique_lock lock(mutex_);
        // The condition is tested before any sleep, so ends that came before the call count too.
        // If the number is not reached in 20 seconds the result is false, and the tests assert on
        // it so that a stuck worker fails the test instead of hanging it.
        return changed_.wait_for(lock, 20s, [&] { return ends_ >= count; });
    }

private:
    void ended() {
        // The count changes under the same mutex the waiter holds while it tests its condition, so
        // an end that falls between that test and the sleep cannot be missed.
        const std::scoped_lock lock(mutex_);
        ++ends_;
        changed_.notify_all();
    }
    task::CompressionListener& next_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_ and never reset. A test that has waited for 1 end and starts another
    // compression must next wait for 2, not for 1 again.
    int ends_ = 0;
};

// Held: each compression tells the pipe that it started, then shrinks the
// image once the test sends a line.
enum class Tools { Shrink, KeepAll, Held };

// The order of the members matters. They are built from the top down, and each takes references to
// ones above it; they are destroyed from the bottom up, so the manager goes while the listener,
// the settings, the tools and the cache folder it was given still exist. Moving a member above
// something it is built from would hand out a reference to an object not yet built.
struct Routes {
    explicit Routes(Tools kind = Tools::Shrink) {
        if (kind == Tools::Shrink) {
            tools.AddShrinking(kPngSample.valid, kJpegSample.valid);
        } else if (kind == Tools::Held) {
            tools.AddShrinking(kPngSample.valid, kJpegSample.valid);
            // The script reports on one pipe, blocks on the other, then writes the first valid
            // bytes of its first argument to a side file and moves that to the output. The shell
            // form ${2#--output=} strips the option's name from the second argument:
            // --output=/tmp/x.png becomes /tmp/x.png. Because of the && the output appears only if
            // the cut succeeded.
            tools.Add("pngquant-mod", started.Tell("started") + "\n" + go.Await() + "\nhead -c " +
                                          std::to_string(kPngSample.valid) +
                                          " \"$1\" > \"$1.part\" && mv \"$1.part\" \"${2#--output=}\"");
        } else {
            tools.AddShrinking(1 << 30);  // nothing gets smaller: images stay as they are
        }
        // The constructor's body runs once all the members exist, so logged is ready to be written
        // to. From here on the request log collects there, and Count searches it.
        requestLog.Configure(util::Level::Debug, std::make_unique<StringWriter>(logged));
    }

    HttpReply Call(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return testing_support::ServeInProcess(core, method, target, body, headers);
    }
    HttpReply Get(const std::string& target) { return Call("GET", target); }
    HttpReply Post(const std::string& target, const std::string& body) { return Call("POST", target, body); }
    // Each call makes a new request, so two calls in a row may see different states while a worker
    // is busy. Where several fields must belong to the same moment, keep the result of one call.
    json Images() { return json::parse(Get("/images").body)["files"]; }
    // Works only for an image not yet registered. The reply lists just the new ones, so for a
    // known image the list is empty, the element read from it is null, and turning that into a
    // string throws. The compression that the include sets off may still be running when the id
    // comes back; wait on outcomes before looking at results.
    std::string Include(const std::string& name) {
        return json::parse(Post("/include", json{{"paths", {images / name}}}.dump()).body)["files"][0]["id"];
    }
    int Count(const std::string& text) const {
        int count = 0;
        // The search goes on one character after each match, not after its end, so overlapping
        // matches would each count. The messages the tests look for do not overlap themselves.
        for (auto at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) ++count;
        return count;
    }

    // The images and the cache have separate folders, so including the whole images folder does
    // not meet the backups and thumbnails kept in the cache.
    TempDir images;
    TempDir cache;
    testing_support::ToolPipe started;  // Held: one line as each compression starts
    testing_support::ToolPipe go;       // Held: one line lets one compression go on
    testing_support::FakeTools tools;
    const task::Cache layout{cache.Path().string()};
    // The settings live in the cache folder through layout, so a fresh folder for each Routes
    // means that every test starts from the default settings.
    task::SettingsBook settings{&layout};
    web::EventHub events;
    Outcomes outcomes{events};
    // The 2 is the number of compression slots, on which the counts in the Held tests depend.
    // Results go to outcomes, not straight to the hub, so that tests can wait for them.
    task::TaskManager manager{2, outcomes, task::CompressWith(layout, tools.Runner(), &settings)};
    web::TaskRoutes routes{manager, layout};
    const web::SettingsRoutes settingsRoutes{settings};
    std::string logged;
    util::LogBackend requestLog;
    const web::WebPage page{web::EmbeddedFiles()};
    const web::FolderBrowser browser{"/"};
    web::ServerCore core{web::MakeRouter(routes, events, page, browser, &settingsRoutes),
                         web::HostGuard("127.0.0.1", 8080),
                         requestLog,
                         {},
                         {}};
};

// The list is written out by hand: every path comes out as the library
// writes it, escapes, bytes that are not UTF-8 and all; a path that is not
// UTF-8 has its bytes beside it, to be sent back.
TEST(ImageList, WritesEveryPathAsTheLibraryDoes) {
    // The utf8 flag is set by hand and decides whether encodedPath is expected. The last two paths
    // marked false cover stray bytes and a lone \xe9 next to a plain percent sign, which the
    // encoding has to keep apart from its own escapes.
    const struct {
        std::string path;
        bool utf8;
    } cases[] = {{"/plain/a.png", true},
                 {"/quote\"and\\backslash.png", true},
                 {"/controls\x01\x1f\x7f.png", true},
                 {"/\b\f\n\r\t.png", true},
                 {"/caf\xc3\xa9.png", true},
                 {"/not utf-8 \xff\xfe\xc3.png", false},
                 {"/caf\xe9 100%.png", false},
                 {"", true}};
    for (const auto& c : cases) {
        const auto image = task::NewTaskImage(c.path, 12);
        json record{{"id", image->ID}, {"originalSize", 12}, {"path", c.path}, {"state", "idle"}};
        if (!c.utf8) record["encodedPath"] = web::PercentEncodePath(c.path);
        const std::string written = web::jsonableTaskImages({image});
        // The replace handler puts the Unicode replacement character where bytes are not UTF-8;
        // with the library's default handler dump would throw on those paths. The -1 asks for
        // compact output and the false leaves characters such as é unescaped.
        EXPECT_EQ(written, json::array({record}).dump(-1, ' ', false, json::error_handler_t::replace)) << c.path;
        if (!c.utf8) {
            // The replaced path has lost its original bytes, so the encoded one must lead back to
            // exactly the path the image was made with.
            EXPECT_EQ(web::DecodePath(json::parse(written)[0]["encodedPath"].get<std::string>()), c.path);
        }
    }
}

TEST(TaskRoutes, IncludeRegistersNewImagesOnly) {
    Routes service;
    WriteFile(service.images / "b.png", kPng);
    WriteFile(service.images / "a.jpg", kJpeg);
    WriteFile(service.images / "notes.txt", "x");
    // The body names the folder, not the files, so the walk has to pick out the images: notes.txt
    // must not appear in the reply. The list is also in path order, since a.jpg is expected first
    // although b.png was written before it.
    const std::string body = json{{"paths", {service.images.Path().string()}}}.dump();

    const auto first = service.Post("/include", body);
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.Header("content-type"), "application/json; charset=utf-8");
    const json files = json::parse(first.body)["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["path"], service.images / "a.jpg");
    EXPECT_EQ(files[0]["originalSize"], kJpeg.size());
    EXPECT_TRUE(files[0]["id"].is_string());
    // The include answers with the image as it was registered. Its compression comes later, so
    // there is no compressed size in this reply.
    EXPECT_FALSE(files[0].contains("compressedSize"));
    EXPECT_EQ(first.body.back(), '\n');
    // Keys in ascending byte order, compact.
    EXPECT_EQ(first.body.find("{\"files\":[{\"id\":"), 0u) << first.body;

    // Nothing new; each include's number names it, as its progress events did.
    for (const std::string& nothingNew : {body, std::string(R"({"paths":[]})"), std::string("null")}) {
        // Three bodies lead to the same answer: a folder whose images are all known, an empty
        // list, and a bare null, which is read as a request with no paths. An empty body or a bare
        // array is an error instead, as the next test shows.
        const std::string reply = service.Post("/include", nothingNew).body;
        EXPECT_TRUE(reply.starts_with("{\"files\":[],\"include\":\"") && reply.ends_with("\"}\n")) << reply;
    }
}

TEST(TaskRoutes, UndecodableBodiesFailWith500AndChangeNothing) {
    Routes service;
    WriteFile(service.images / "a.png", kPng);
    const std::string path = service.images / "a.png";
    // The bodies range from empty or cut-off JSON to valid JSON of the wrong shape: a string where
    // a list belongs, a number inside the list, an array or a string at the top. The third one
    // names a real image, so a lenient reading of it would show up in the list afterwards.
    const struct {
        std::string target, body;
    } cases[] = {
        {"/include", ""},
        {"/include", "[]"},
        {"/include", json{{"paths", path}}.dump()},
        {"/include", R"({"paths":[1]})"},
        {"/include", R"({"paths":)"},
        {"/remove", R"({"ids":"1"})"},
        {"/compress", "\"x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const auto reply = service.Post(c.target, c.body);
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(service.Images(), json::array());
    // One recovery is logged for each of the seven cases above, so adding or dropping a case
    // changes this number.
    EXPECT_EQ(service.Count("Panic recovery -> "), 7);
}

// A walk cut short by the process's limit of open files found an arbitrary
// part of the folder: the reply says so, rather than that nothing is new.
TEST(TaskRoutes, IncludeSaysSoWhenTheOpenFileLimitCutsTheWalkShort) {
    Routes service;
    std::filesystem::create_directories(service.images / "inside");
    WriteFile(service.images / "inside/a.png", kPng);
    HttpReply reply;
    {
        // Opening the inner folder fails as if the process had no descriptors left, while the
        // folder above it can still be read. The failure lasts as long as this object, which is
        // why the reply is declared outside the block.
        const util::sys::InjectedFailure outOfFiles(util::sys::Call::Open, EMFILE, "/inside");
        reply = service.Post("/include", json{{"paths", {service.images.Path().string()}}}.dump());
    }
    EXPECT_EQ(reply.status, 503u);
    EXPECT_NE(reply.body.find("too many open files"), std::string::npos) << reply.body;
}

// A folder that may not be read is named in the reply with why; the folders
// after it are still searched and their images added.
TEST(TaskRoutes, IncludeNamesAFolderItCouldNotReadAndAddsTheRest) {
    Routes service;
    for (const char* name : {"a", "locked", "z"}) {
        std::filesystem::create_directories(service.images / name);
        WriteFile(service.images / (std::string(name) + "/i.png"), kPng);
    }
    HttpReply reply;
    {
        const util::sys::InjectedFailure locked(util::sys::Call::Open, EACCES, "/locked");
        reply = service.Post("/include", json{{"paths", {service.images.Path().string()}}}.dump());
        // The workers look at the injected failure too, as they compress
        // what was added: it stays until they are done.
        ASSERT_TRUE(service.outcomes.WaitForEnds(2));
    }
    // Status 200, unlike the 503 for too many open files: a folder without permission costs only
    // its own images, and the walk goes on from a to z around it.
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json body = json::parse(reply.body);
    std::vector<std::string> added;
    for (const auto& file : body["files"]) added.push_back(file["path"]);
    EXPECT_EQ(added, (std::vector<std::string>{service.images / "a/i.png", service.images / "z/i.png"}));
    EXPECT_EQ(body["skipped"], json::array({{{"path", service.images / "locked"}, {"reason", "permission denied"}}}));
}

// A picture saved over a compressed image is the user's: the restore
// refuses, says why, and leaves it.
TEST(TaskRoutes, RestoreRefusesAnImageChangedSinceItWasCompressed) {
    Routes service;
    WriteFile(service.images / "a.png", kPng);
    const std::string id = service.Include("a.png");
    ASSERT_TRUE(service.outcomes.WaitForEnds(1));
    // The new content is a sample with padding 3 instead of 300, so it matches neither the image
    // that was included nor the cut one the compression left.
    const std::string edit = testing_support::PaddedPng(3).bytes;
    WriteFile(service.images / "a.png", edit);
    // The whole body is compared, which also holds the key order in place. The request still
    // counts as a success when its only image is refused: the refusal is told per image, not by
    // success.
    EXPECT_EQ(service.Post("/restore", json{{"ids", {id}}}.dump()).body,
              "{\"refused\":[{\"id\":\"" + id +
                  "\",\"reason\":\"changed since it was compressed\"}],\"restored\":[],"
                  "\"success\":true}\n");
    EXPECT_EQ(ReadFile(service.images / "a.png"), edit);
}

TEST(TaskRoutes, CompressionShowsInTheListAndTheImageRoute) {
    Routes service;
    WriteFile(service.images / "a.png", kPng);
    const std::string path = service.images / "a.png";
    const std::string id = service.Include("a.png");
    ASSERT_TRUE(service.outcomes.WaitForEnds(1));
    ASSERT_EQ(service.Images().size(), 1u);
    EXPECT_EQ(service.Images()[0]["compressedSize"], kPngSample.valid);

    // The file on disk has been cut by now, so the original can only come from the backup in the
    // cache, while the compressed route sends the cut file.
    const auto original = service.Get("/image/" + id + "/original");
    EXPECT_EQ(original.status, 200u);
    EXPECT_EQ(original.body, kPng);                           // the backup: the image before compression
    EXPECT_EQ(original.Header("content-type"), "image/png");  // sniffed: the backup has no extension
    const auto compressed = service.Get("/image/" + id + "/compressed");
    EXPECT_EQ(compressed.status, 200u);
    EXPECT_EQ(compressed.body, kPng.substr(0, kPngSample.valid));

    // An id that names no image is passed over: it appears in neither refused nor restored, and
    // the call still succeeds.
    EXPECT_EQ(service.Post("/restore", json{{"ids", {id, "nothing"}}}.dump()).body,
              "{\"refused\":[],\"restored\":[\"" + id + "\"],\"success\":true}\n");
    EXPECT_EQ(ReadFile(path), kPng);
    // The restore undoes what the record says as well as the file. The compressed size is gone and
    // the compressed route answers 404, while the original can still be fetched.
    EXPECT_FALSE(service.Images()[0].contains("compressedSize"));
    EXPECT_EQ(service.Get("/image/" + id + "/compressed").status, 404u);
    EXPECT_EQ(service.Get("/image/" + id + "/original").body, kPng);

    // Here ids holds the file's path in place of its id, and the image is found by it all the
    // same. The reply only acknowledges the request, so the next line waits for the second end
    // since the start.
    EXPECT_EQ(service.Post("/compress", json{{"ids", {path}}}.dump()).body, "{\"ack\":true}\n");
    ASSERT_TRUE(service.outcomes.WaitForEnds(2));
    EXPECT_EQ(service.Images()[0]["compressedSize"], kPngSample.valid);
}

// What a page opened at any moment needs to show each image as one that saw
// every event would.
TEST(TaskRoutes, ImageRecordsTellHowTheLastCompressionEnded) {
    Routes shrinking;
    WriteFile(shrinking.images / "a.png", kPng);
    // The PNG signature is enough for the include to accept this file; it fails only when it is
    // compressed. A failed compression counts as an end too, hence the wait for 2.
    WriteFile(shrinking.images / "broken.png", kBrokenPng);
    (void)shrinking.Post("/include", json{{"paths", {shrinking.images.Path().string()}}}.dump());
    ASSERT_TRUE(shrinking.outcomes.WaitForEnds(2));
    json files = shrinking.Images();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["state"], "compressed");
    EXPECT_FALSE(files[0].contains("error"));
    EXPECT_EQ(files[1]["state"], "failed");
    EXPECT_EQ(files[1]["error"], "COMPRESS_FAILED");
    // Keys in ascending byte order, the new ones among them.
    const std::string body = shrinking.Get("/images").body;
    // The keys must stand next to each other: between compressedSize and id nothing but done may
    // appear. A new key that sorts in between, such as one starting with e, would break this
    // match.
    EXPECT_NE(body.find(R"("compressedSize":)" + std::to_string(kPngSample.valid) + R"(,"done":"lossless","id":)"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"(","profile":"balanced","state":"compressed"})"), std::string::npos) << body;
    // This record opens with error. As the keys are sorted, that also shows that a failed image
    // has no compressedSize or done, since both would come before it.
    EXPECT_NE(body.find(R"({"error":"COMPRESS_FAILED","id":)"), std::string::npos) << body;

    (void)shrinking.Post("/restore", json{{"ids", {files[0]["id"]}}}.dump());
    files = shrinking.Images();
    EXPECT_EQ(files[0]["state"], "idle");
    // The restore named only the first image, so the failed one keeps its state.
    EXPECT_EQ(files[1]["state"], "failed");

    // A second, independent service with its own folders and manager, whose ends are counted from
    // 0 again. Its tools return the whole file, and a result that is no smaller is the state
    // larger, not an error.
    Routes keeping(Tools::KeepAll);
    WriteFile(keeping.images / "a.jpg", kJpeg);
    (void)keeping.Include("a.jpg");
    ASSERT_TRUE(keeping.outcomes.WaitForEnds(1));
    EXPECT_EQ(keeping.Images()[0]["state"], "larger");
    EXPECT_FALSE(keeping.Images()[0].contains("error"));
}

TEST(TaskRoutes, ImageRecordsTellWhichImagesWaitAndWhichCompress) {
    Routes service(Tools::Held);
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) WriteFile(service.images / name, kPng);
    (void)service.Post("/include", json{{"paths", {service.images.Path().string()}}}.dump());
    // Two slots: the worker starts a third compression, then waits for a slot.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(service.started.ReadLine()) << "compression " << i << " never started";
    std::map<std::string, int> states;
    // All states are counted from one reply. The tools are still blocked on the go pipe, so
    // nothing can move between the three started lines and this count.
    for (const auto& file : service.Images()) ++states[file["state"].get<std::string>()];
    EXPECT_EQ(states, (std::map<std::string, int>{{"compressing", 3}, {"waiting", 2}}));

    // One at a time: a waiting tool may read more than one line at once.
    for (int ended = 1; ended <= 5; ++ended) {
        service.go.Send();
        ASSERT_TRUE(service.outcomes.WaitForEnds(ended));
    }
    for (const auto& file : service.Images()) EXPECT_EQ(file["state"], "compressed") << file.dump();
}

// Pause lets the three running compressions end and starts neither of the
// two waiting; stop leaves those two listed and idle; compress starts one
// again once resumed. The list tells whether the service is paused.
TEST(TaskRoutes, PauseResumeAndStopChangeWhatTheQueueStarts) {
    Routes service(Tools::Held);
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) WriteFile(service.images / name, kPng);
    (void)service.Post("/include", json{{"paths", {service.images.Path().string()}}}.dump());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(service.started.ReadLine()) << "compression " << i << " never started";
    // Both lambdas ask the service afresh each time, so the same call can be used before and after
    // every step to see what changed.
    const auto states = [&service] {
        std::map<std::string, int> counted;
        for (const auto& file : service.Images()) ++counted[file["state"].get<std::string>()];
        return counted;
    };
    const auto paused = [&service] { return json::parse(service.Get("/images").body).at("paused"); };
    EXPECT_EQ(paused(), false);

    const auto pause = service.Post("/pause", "{}");
    EXPECT_EQ(pause.status, 200u);
    EXPECT_EQ(json::parse(pause.body), (json{{"ack", true}, {"paused", true}}));
    // Pausing twice is the same as pausing once: the answer repeats and the service stays paused.
    EXPECT_EQ(json::parse(service.Post("/pause", "{}").body), (json{{"ack", true}, {"paused", true}}));
    EXPECT_EQ(paused(), true);
    for (int ended = 1; ended <= 3; ++ended) {
        service.go.Send();
        ASSERT_TRUE(service.outcomes.WaitForEnds(ended));
    }
    // Paused before the first ended: no worker took either of the two left.
    EXPECT_EQ(states(), (std::map<std::string, int>{{"compressed", 3}, {"waiting", 2}}));
    // The queue itself is checked as well as the list: two images are still queued, not merely
    // shown as waiting.
    EXPECT_EQ(service.manager.WaitingQueue().Length(), 2u);

    // Stop empties the queue and returns the ids it took out. They are used further down to start
    // one of the two again.
    const json stopped = json::parse(service.Post("/stop", "{}").body);
    EXPECT_EQ(stopped["ack"], true);
    ASSERT_EQ(stopped["stopped"].size(), 2u);
    EXPECT_EQ(states(), (std::map<std::string, int>{{"compressed", 3}, {"idle", 2}}));
    // With nothing left to stop the key is still there and holds an empty list. A missing key
    // would read as null, which is not equal to it.
    EXPECT_EQ(json::parse(service.Post("/stop", "{}").body)["stopped"], json::array());

    EXPECT_EQ(json::parse(service.Post("/resume", "{}").body), (json{{"ack", true}, {"paused", false}}));
    EXPECT_EQ(paused(), false);
    // Resume does not bring back what stop took out of the queue. Those images stay idle until a
    // compress names them.
    EXPECT_EQ(states(), (std::map<std::string, int>{{"compressed", 3}, {"idle", 2}}));
    (void)service.Post("/compress", json{{"ids", {stopped["stopped"][0]}}}.dump());
    ASSERT_TRUE(service.started.ReadLine());
    service.go.Send();
    ASSERT_TRUE(service.outcomes.WaitForEnds(4));
    EXPECT_EQ(states(), (std::map<std::string, int>{{"compressed", 4}, {"idle", 1}}));
}

// The batch's routes take a JSON body, as the other changes do.
TEST(TaskRoutes, PauseResumeAndStopRefuseABodyThatIsNotJson) {
    Routes service;
    for (const char* target : {"/pause", "/resume", "/stop"}) {
        // The body is valid JSON here; the declared content type alone causes the 415.
        EXPECT_EQ(service.Call("POST", target, "{}", {{"Content-Type", "text/plain"}}).status, 415u) << target;
    }
    EXPECT_EQ(json::parse(service.Get("/images").body).at("paused"), false);
}

TEST(TaskRoutes, ImageRouteRefusesUnknownImagesAndTypes) {
    Routes service;
    WriteFile(service.images / "a.jpg", kJpeg);
    const std::string id = service.Include("a.jpg");
    // The image is looked up before the type is judged: 999 with the unknown type preview still
    // gives image not found. That is why the log is expected to hold that message twice and the
    // other one once.
    const struct {
        std::string target, error;
    } cases[] = {
        {"/image/999/original", "image not found"},
        {"/image/999/preview", "image not found"},
        {"/image/" + id + "/preview", "unknown image type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = service.Get(c.target);
        EXPECT_EQ(reply.status, 404u);
        // The reason goes to the request log only; the client gets an empty body.
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_EQ(service.Count("Error #01: image not found"), 2);
    EXPECT_EQ(service.Count("Error #01: unknown image type"), 1);
}

TEST(TaskRoutes, RemoveMatchesItsKeyWithoutRegardToCase) {
    Routes service;
    WriteFile(service.images / "a.jpg", kJpeg);
    const std::string id = service.Include("a.jpg");
    // An id that matches no image still succeeds and removes nothing, so the size check after it
    // is what tells this call from the next.
    EXPECT_EQ(service.Post("/remove", R"({"IDS":["nothing"]})").body, "{\"success\":true}\n");
    EXPECT_EQ(service.Images().size(), 1u);
    EXPECT_EQ(service.Post("/remove", json{{"IDS", {id}}}.dump()).body, "{\"success\":true}\n");
    EXPECT_EQ(service.Images(), json::array());
    // Removing takes the image off the list and leaves the file on disk.
    EXPECT_TRUE(std::filesystem::exists(service.images / "a.jpg"));
}

TEST(TaskRoutes, ThumbnailFallsBackToTheOriginalWhenItCannotBeMade) {
    Routes service;
    WriteFile(service.images / "broken.png", kBrokenPng);
    // Capturing starts before the include, so the single warning expected at the end covers the
    // failed compression as well as the thumbnail request.
    const testing_support::LogCapture log;
    const std::string id = service.Include("broken.png");
    ASSERT_TRUE(service.outcomes.WaitForEnds(1));
    const auto reply = service.Get("/image/" + id + "/thumbnail");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, kBrokenPng);
    EXPECT_EQ(log.Count("| WARN "), 1);
}

// The pixel size of a PNG the route sent; 0x0 when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> PngSize(const std::string& bytes) {
    const auto decoded = testing_support::DecodePng(bytes, SPNG_FMT_RGBA8);
    if (!decoded) return {0, 0};
    return {decoded->header.width, decoded->header.height};
}

// The name the cache gives a file's bytes.
std::string HashOf(const std::filesystem::path& file) {
    // The hash comes from the task code's own function, so the names the tests expect follow the
    // cache's hashing instead of repeating it.
    const util::Fd fd = util::OpenFile(file.c_str(), O_RDONLY);
    return task::SumOpenFile(fd.Get(), file).Value().hash;
}

std::set<std::string> FilesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    // A folder that was never made counts as empty. A test that expects no files thus passes
    // whether or not the folder exists.
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST(TaskRoutes, ThumbnailFitsTheSizeAsked) {
    // KeepAll leaves the photos on disk as they were written, so their pixel sizes are the ones
    // given below.
    Routes service(Tools::KeepAll);
    WriteFile(service.images / "wide.jpg", testing_support::PhotoJpeg(1000, 750, 90));
    WriteFile(service.images / "tall.png", testing_support::PhotoPng(500, 1000));
    const std::string jpeg = service.Include("wide.jpg");
    const std::string png = service.Include("tall.png");
    ASSERT_TRUE(service.outcomes.WaitForEnds(2));
    // The size asked bounds the longer side and the other follows in proportion. For 1000 by 750
    // at 96 the height is 96 * 750 / 1000 = 72; for 500 by 1000 at 192 the width is 96. Without a
    // size the bound is 400. The size is also found behind another query parameter.
    const struct {
        std::string id, query;
        std::pair<std::uint32_t, std::uint32_t> size;
    } cases[] = {
        {jpeg, "", {400, 300}},
        {jpeg, "?size=400", {400, 300}},
        {jpeg, "?size=96", {96, 72}},
        {jpeg, "?size=48", {48, 36}},
        {jpeg, "?size=16", {16, 12}},
        {png, "?size=192", {96, 192}},
        {png, "?other=1&size=48", {24, 48}},
        {png, "", {200, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + c.query);
        const auto reply = service.Get("/image/" + c.id + "/thumbnail" + c.query);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.Header("content-type"), "image/png");
        EXPECT_EQ(PngSize(reply.body), c.size);
    }
}

TEST(TaskRoutes, ThumbnailRefusesASizeOutOfBoundsOrNotANumber) {
    Routes service(Tools::KeepAll);
    WriteFile(service.images / "a.jpg", testing_support::PhotoJpeg(600, 400, 90));
    const std::string id = service.Include("a.jpg");
    ASSERT_TRUE(service.outcomes.WaitForEnds(1));
    // The first two lie one outside the bounds of 16 and 400. The two literals "%20" and "96" have
    // no comma between them and join into one entry, a space and then 96. 4294967392 is 2^32 + 96,
    // which would pass as 96 if it wrapped to 32 bits, and the last does not fit 64 bits. An empty
    // size is refused too, although leaving the parameter out is allowed.
    const std::string sizes[] = {"15",
                                 "401",
                                 "0",
                                 "-96",
                                 "+96",
                                 "96px",
                                 "9.5",
                                 "1e2",
                                 "",
                                 "%20"
                                 "96",
                                 "abc",
                                 "0x60",
                                 "96%00",
                                 "4294967392",
                                 "99999999999999999999"};
    for (const std::string& size : sizes) {
        SCOPED_TRACE(size);
        const auto reply = service.Get("/image/" + id + "/thumbnail?size=" + size);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(reply.body, "");
    }
    // Each refused size is logged once, so the expected count follows the length of the table.
    EXPECT_EQ(service.Count("Error #01: size must be a whole number of pixels from 16 to 400"),
              static_cast<int>(std::size(sizes)));
    // Refused before anything is made.
    EXPECT_EQ(FilesIn(service.cache / "thumbnails"), std::set<std::string>{});
    // Only a thumbnail is made to a size: the other types send their file whatever it says.
    EXPECT_EQ(service.Get("/image/" + id + "/original?size=abc").status, 200u);
}

TEST(TaskRoutes, EachThumbnailSizeIsAFileOfItsOwnAndTheDefaultKeepsItsName) {
    Routes service(Tools::KeepAll);
    WriteFile(service.images / "a.jpg", testing_support::PhotoJpeg(600, 400, 90));
    WriteFile(service.images / "b.jpg", testing_support::PhotoJpeg(300, 600, 90));
    const std::string a = service.Include("a.jpg");
    const std::string b = service.Include("b.jpg");
    ASSERT_TRUE(service.outcomes.WaitForEnds(2));
    const std::string hashA = HashOf(service.images / "a.jpg");
    const std::string hashB = HashOf(service.images / "b.jpg");
    // A thumbnail a cache of before made, under the name it always had.
    const std::string before = testing_support::PhotoPng(40, 30);
    std::filesystem::create_directories(service.cache / "thumbnails");
    // This picture is 40 by 30, while a thumbnail made from b.jpg would be 200 by 400. Getting
    // these bytes back further down shows that the file already in the cache is served and not
    // made again.
    WriteFile(service.cache / ("thumbnails/" + hashB + ".png"), before);

    const auto small = service.Get("/image/" + a + "/thumbnail?size=48");
    const auto plain = service.Get("/image/" + a + "/thumbnail");
    const auto mid = service.Get("/image/" + a + "/thumbnail?size=96");
    EXPECT_EQ(PngSize(small.body), std::make_pair(48u, 32u));
    // The width is bounded to 400 and the height is 400 * 400 / 600 = 266.67, cut down to 266.
    EXPECT_EQ(PngSize(plain.body), std::make_pair(400u, 266u));
    EXPECT_EQ(PngSize(mid.body), std::make_pair(96u, 64u));
    // Asking for 400 is the same as asking for no size, so both share one file. That is why no
    // name ending in -400.png is in the set below.
    EXPECT_EQ(service.Get("/image/" + a + "/thumbnail?size=400").body, plain.body);
    EXPECT_EQ(service.Get("/image/" + a + "/thumbnail?size=48").body, small.body);
    EXPECT_EQ(service.Get("/image/" + b + "/thumbnail").body, before);
    EXPECT_EQ(PngSize(service.Get("/image/" + b + "/thumbnail?size=96").body), std::make_pair(48u, 96u));

    const std::set<std::string> made{hashA + ".png", hashA + "-48.png", hashA + "-96.png", hashB + ".png",
                                     hashB + "-96.png"};
    EXPECT_EQ(FilesIn(service.cache / "thumbnails"), made);
    EXPECT_EQ(ReadFile(service.cache / ("thumbnails/" + hashA + "-48.png")), small.body);
    // GET /cache counts every size.
    EXPECT_EQ(json::parse(service.Get("/cache").body)["thumbnails"]["files"], 5);
}

TEST(TaskRoutes, ServesFilesWithRangesAndConditions) {
    Routes service(Tools::KeepAll);
    WriteFile(service.images / "a.jpg", kJpeg);
    // There is no wait for the compression here: with KeepAll the file keeps its bytes, so kJpeg
    // is the expected body whether or not the worker is done.
    const std::string target = "/image/" + service.Include("a.jpg") + "/original";
    const auto whole = service.Get(target);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.Header("content-type"), "image/jpeg");
    const std::string modified = whole.Header("last-modified");
    EXPECT_NE(modified, "");

    const std::size_t size = kJpeg.size();
    // Both ends are included, as HTTP counts them: the first four bytes are 0-3, and the last byte
    // of the file is size - 1.
    const auto range = [size](std::size_t first, std::size_t last) {
        return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    };
    const std::string fromEnd = "bytes=" + std::to_string(size - 4) + "-";
    const std::string pastEnd = "bytes=" + std::to_string(size + 100) + "-" + std::to_string(size + 200);
    // A range that starts beyond the file gets 416 and only the file's size. Sending back the
    // Last-Modified value just received gives 304 without a body, while an older date gives the
    // whole file. The last two cases expect no Content-Range, which reads as an empty string.
    const struct {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
        std::string range;
    } cases[] = {
        {"first bytes", {{"Range", "bytes=0-3"}}, 206, kJpeg.substr(0, 4), range(0, 3)},
        {"open end", {{"Range", fromEnd}}, 206, kJpeg.substr(size - 4), range(size - 4, size - 1)},
        {"suffix", {{"Range", "bytes=-2"}}, 206, kJpeg.substr(size - 2), range(size - 2, size - 1)},
        {"past the end", {{"Range", pastEnd}}, 416, "", "bytes */" + std::to_string(size)},
        {"not modified", {{"If-Modified-Since", modified}}, 304, "", ""},
        {"modified since", {{"If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}, 200, kJpeg, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = service.Call("GET", target, "", c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.Header("content-range"), c.range);
    }
}

TEST(TaskRoutes, AFileThatCannotBeOpenedIsAnsweredPlainly) {
    Routes service(Tools::KeepAll);
    WriteFile(service.images / "gone.jpg", kJpeg);
    const std::string id = service.Include("gone.jpg");
    ASSERT_TRUE(service.outcomes.WaitForEnds(1));
    // The image stays registered while its file is gone, so the lookup succeeds and opening fails.
    // The answer is a plain text 404, unlike the empty body for an image that is not known.
    std::filesystem::remove(service.images / "gone.jpg");
    const auto reply = service.Get("/image/" + id + "/original");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "404 page not found\n");
}

}  // namespace

namespace {

// cjpeg-mod that prints the first bytes of the file named last, whatever the profile.
void AddJpegCutter(const Routes& service) {
    // The shell turns $# into the number of arguments first, and eval then reads that one: with
    // three arguments it runs file=${3}, which is the last. The cut bytes go to standard output.
    // Call this after Routes is built, so that it takes the place of the tool added there.
    service.tools.Add("cjpeg-mod", "eval file=\\${$#}; head -c " + std::to_string(kJpegSample.valid) + " \"$file\"");
}

json RecordOf(const json& files, const std::string& id) {
    for (const auto& file : files) {
        if (file["id"] == id) return file;
    }
    // A null value stands for a record that was not found. Reading a key straight from the
    // returned value then gives null, so the comparison fails instead of throwing.
    return json();
}

TEST(SettingsRoutes, GetAndPutTheSettingsForEverythingAndPerFolder) {
    Routes service;
    const HttpReply first = service.Get("/settings");
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(json::parse(first.body),
              json::parse(R"({"folders":[],"global":{"keepMetadata":true,"profile":"balanced"}})"));
    const std::string raw = service.images / "raw";
    const std::string odd = std::string("/photos/\xff");
    // The first folder is sent with a trailing slash and without keepMetadata; it comes back
    // without the slash and with true, the default. The second is given by its encoded path
    // because its last byte is not UTF-8.
    const json body{{"global", {{"profile", "smaller"}, {"keepMetadata", false}}},
                    {"folders",
                     {{{"path", raw + "/"}, {"profile", "lossless"}},
                      {{"encodedPath", "/photos/%FF"}, {"profile", "balanced"}, {"keepMetadata", false}}}}};
    const HttpReply put = service.Call("PUT", "/settings", body.dump(), {{"Content-Type", "application/json"}});
    ASSERT_EQ(put.status, 200u) << put.body;
    const json expected{
        {"folders",
         {{{"encodedPath", "/photos/%FF"}, {"keepMetadata", false}, {"path", odd}, {"profile", "balanced"}},
          {{"encodedPath", web::PercentEncodePath(raw)},
           {"keepMetadata", true},
           {"path", raw},
           {"profile", "lossless"}}}},
        {"global", {{"keepMetadata", false}, {"profile", "smaller"}}}};
    // The text is compared rather than the parsed values, since the odd path appears in the reply
    // with its bad byte replaced. The folders also come back in a different order from the one
    // sent.
    EXPECT_EQ(put.body, expected.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    EXPECT_EQ(service.Get("/settings").body, put.body);
    // The folder's own setting wins over the global one, which is smaller at this point.
    EXPECT_EQ(service.settings.For(odd + "/a.jpg"), (img::CompressionSettings{img::Profile::Balanced, false}));
    // Only what is given changes.
    ASSERT_EQ(service.Call("PUT", "/settings", R"({"global":{"profile":"lossless"}})").status, 200u);
    // The folders were not in the body and stay. The global setting was, and it is replaced as a
    // whole: keepMetadata was false and is true again because this body left it out.
    const json now = json::parse(service.Get("/settings").body);
    EXPECT_EQ(now["global"], json::parse(R"({"keepMetadata":true,"profile":"lossless"})"));
    EXPECT_EQ(now["folders"].size(), 2u);
    // Kept in the cache folder for the next run.
    EXPECT_EQ(task::SettingsBook(&service.layout).Get(), service.settings.Get());
}

TEST(SettingsRoutes, RefusesBadBodiesAndChangesNothing) {
    Routes service;
    const std::string before = service.Get("/settings").body;
    // Some bodies are not JSON or have the wrong shape; others name an unknown profile, leave out
    // the profile or the path, or give a path that is relative or badly encoded. The last pairs a
    // good folder with a bad global setting and must not be applied by half.
    const std::string bodies[] = {
        "",
        "[]",
        "not json",
        R"({"global":"smaller"})",
        R"({"global":{}})",
        R"({"global":{"profile":"best"}})",
        R"({"global":{"profile":"balanced","keepMetadata":"yes"}})",
        R"({"folders":{}})",
        R"({"folders":["/x"]})",
        R"({"folders":[{"profile":"lossless"}]})",
        R"({"folders":[{"path":"relative/x","profile":"lossless"}]})",
        R"({"folders":[{"encodedPath":"/x%zz","profile":"lossless"}]})",
        R"({"folders":[{"path":"/x","profile":"lossless"}],"global":{"profile":"nope"}})",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const HttpReply reply = service.Call("PUT", "/settings", body);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_FALSE(json::parse(reply.body, nullptr, false).value("error", "").empty()) << reply.body;
        EXPECT_EQ(service.Get("/settings").body, before);
    }
    const HttpReply form =
        service.Call("PUT", "/settings", R"({"global":{"profile":"smaller"}})", {{"Content-Type", "text/plain"}});
    // This body would be accepted as JSON; only its content type is refused, with 415 instead of
    // 400.
    EXPECT_EQ(form.status, 415u);
    EXPECT_EQ(service.Get("/settings").body, before);
}

TEST(SettingsRoutes, EachImageShowsTheSettingItWasCompressedWith) {
    Routes service;
    AddJpegCutter(service);
    std::filesystem::create_directory(service.images / "raw");
    WriteFile(service.images / "raw/a.jpg", kJpeg);
    // The extra byte gives the two files different contents and so different hashes. The cache
    // names files by hash, and the two images should not meet there.
    WriteFile(service.images / "b.jpg", kJpeg + "b");
    const json body{{"folders", {{{"path", service.images / "raw"}, {"profile", "lossless"}}}}};
    // The settings must be in place before the includes, because each image is compressed under
    // the setting that holds at that time.
    ASSERT_EQ(service.Call("PUT", "/settings", body.dump()).status, 200u);
    // An include compresses what it adds.
    const std::string inFolder = service.Include("raw/a.jpg");
    const std::string elsewhere = service.Include("b.jpg");
    ASSERT_TRUE(service.outcomes.WaitForEnds(2));
    const json files = service.Images();
    EXPECT_EQ(RecordOf(files, inFolder)["profile"], "lossless");
    EXPECT_EQ(RecordOf(files, inFolder)["done"], "lossless");
    EXPECT_EQ(RecordOf(files, elsewhere)["profile"], "balanced");
    EXPECT_EQ(RecordOf(files, elsewhere)["done"], "JPEG quality 67");
}

TEST(TaskRoutes, CompressAgainStartsFromTheOriginalUnderTheSettingThatHoldsNow) {
    Routes service;
    AddJpegCutter(service);
    WriteFile(service.images / "a.jpg", kJpeg);
    const std::string id = service.Include("a.jpg");
    ASSERT_TRUE(service.outcomes.WaitForEnds(1));
    EXPECT_EQ(RecordOf(service.Images(), id)["profile"], "balanced");
    ASSERT_EQ(service.Call("PUT", "/settings", R"({"global":{"profile":"smaller"}})").status, 200u);
    // Compressed already: it keeps its result.
    service.Post("/compress", json{{"ids", {id}}}.dump());
    // The image already has its result, yet an end is still reported, so the count goes to 2. The
    // tool's record of runs shows that nothing ran a second time.
    ASSERT_TRUE(service.outcomes.WaitForEnds(2));
    EXPECT_EQ(RecordOf(service.Images(), id)["profile"], "balanced");
    EXPECT_EQ(service.tools.Runs(), "cjpeg-mod\n");
    // Again: from the original, under the new setting.
    service.Post("/compress", json{{"again", true}, {"ids", {id}}}.dump());
    ASSERT_TRUE(service.outcomes.WaitForEnds(3));
    const json record = RecordOf(service.Images(), id);
    EXPECT_EQ(record["state"], "compressed");
    EXPECT_EQ(record["profile"], "smaller");
    // The new profile shows in three places: the record names it, its quality is 55 where balanced
    // gave 67, and the tool was passed 55 among its arguments.
    EXPECT_EQ(record["done"], "JPEG quality 55");
    EXPECT_EQ(service.tools.Runs(), "cjpeg-mod\ncjpeg-mod\n");
    EXPECT_NE(service.tools.Args("cjpeg-mod").find("55"), std::string::npos);
    EXPECT_EQ(ReadFile(service.images / "a.jpg"), kJpeg.substr(0, static_cast<std::size_t>(kJpegSample.valid)));
}

}  // namespace
