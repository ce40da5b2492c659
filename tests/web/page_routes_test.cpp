// The page's own routes in this process, wired as start-up wires them: the
// files built into the binary, and the folder listing of the folder picker.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/task/cache.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/sys.hpp"
#include "app/web/browse.hpp"
#include "app/web/embedded_files.hpp"
#include "app/web/page.hpp"
#include "app/web/routes.hpp"
#include "app/web/task.hpp"
#include "app/web/ws.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/no_events.hpp"
#include "tests/support/pattern.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using testing_support::HttpReply;
using testing_support::TempDir;
using testing_support::WriteFile;

// A string literal brings a terminating zero into its array, so the table below takes sizeof minus
// 1; otherwise each body would be served with an extra zero byte.
constexpr unsigned char kPageHtml[] = "<!doctype html><title>t</title>";
constexpr unsigned char kPageScript[] = "export const x = 1;";
constexpr unsigned char kPageStyle[] = "body{}";
const web::EmbeddedFile kPageFiles[] = {
    {"app.js",
     {kPageScript, sizeof kPageScript - 1},
     "11112222333344445555666677778888aaaabbbbccccddddeeeeffff00001111"},
    {"index.html",
     {kPageHtml, sizeof kPageHtml - 1},
     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
    {"style.css",
     {kPageStyle, sizeof kPageStyle - 1},
     "ffffeeeeddddccccbbbbaaaa9999888877776666555544443333222211110000"},
};

// Wires the routes without a socket: requests are handed straight to core. The order of the
// members matters, since they are initialised as declared and later ones take earlier ones: layout
// needs cache, manager needs layout and tools, routes need manager, and core needs them all.
// Moving one above what it uses would hand over an object that is not yet built.
struct PageService {
    // The span does not own the files, so whatever is passed must outlive the service; the default
    // table does, having static storage.
    explicit PageService(std::span<const web::EmbeddedFile> files = kPageFiles) : page(files) {}

    HttpReply Get(const std::string& target, const testing_support::HeaderList& headers = {}) {
        return testing_support::ServeInProcess(core, "GET", target, "", headers);
    }
    // Errors are expected to be JSON too, so the type is checked whatever the status. A body that
    // is not JSON makes parse throw, which fails the test.
    json Browse(const std::string& query, unsigned expectedStatus = 200) {
        const HttpReply reply = Get("/browse" + query);
        EXPECT_EQ(reply.status, expectedStatus) << query << ": " << reply.body;
        EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8");
        return json::parse(reply.body);
    }

    TempDir home;
    TempDir cache;
    testing_support::FakeTools tools;
    const task::Cache layout{cache.Path().string()};
    task::TaskManager manager{1, testing_support::NoEvents(), task::CompressWith(layout, tools.Runner()),
                              task::WorkerStart::Later};
    web::EventHub events;
    web::TaskRoutes routes{manager, layout};
    const web::WebPage page;
    const web::FolderBrowser browser{home.Path().string()};
    util::LogBackend requestLog;
    web::ServerCore core{
        web::MakeRouter(routes, events, page, browser), web::HostGuard("127.0.0.1", 8080), requestLog, {}, {}};
};

TEST(Page, ServesEachFileWithItsTypeAndHeadersThatKeepItToItsOrigin) {
    PageService service;
    const struct {
        std::string target, body, type;
    } cases[] = {
        {"/", "<!doctype html><title>t</title>", "text/html; charset=utf-8"},
        {"/assets/index.html", "<!doctype html><title>t</title>", "text/html; charset=utf-8"},
        {"/assets/app.js", "export const x = 1;", "text/javascript; charset=utf-8"},
        {"/assets/style.css", "body{}", "text/css; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply = service.Get(c.target);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.Header("content-type"), c.type);
        EXPECT_EQ(reply.Header("cache-control"), "no-cache");
        EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.Header("referrer-policy"), "no-referrer");
        const std::string policy = reply.Header("content-security-policy");
        EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        // One search covers every source keyword that begins with unsafe, such as 'unsafe-inline'
        // and 'unsafe-eval'.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    }
    // The tag is the first 32 of the 64 digits in the table, put in quotes.
    EXPECT_EQ(service.Get("/").Header("etag"), "\"0123456789abcdef0123456789abcdef\"");
    EXPECT_NE(service.Get("/assets/app.js").Header("etag"), service.Get("/assets/style.css").Header("etag"));
}

TEST(Page, AnswersNotModifiedWhenTheBrowserHasTheSameFile) {
    PageService service;
    const std::string etag = service.Get("/assets/app.js").Header("etag");
    // If-None-Match compares weakly, so a W/ prefix makes no difference; it may also hold a list,
    // of which one match is enough, or a star that matches whatever is there.
    const struct {
        std::string ifNoneMatch;
        unsigned status;
    } cases[] = {
        {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
        {"*", 304},  {"\"other\"", 200}, {etag.substr(1, etag.size() - 2), 200},  // unquoted: not the same tag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifNoneMatch);
        const HttpReply reply = service.Get("/assets/app.js", {{"If-None-Match", c.ifNoneMatch}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body.empty(), c.status == 304);
        EXPECT_EQ(reply.Header("etag"), etag);
    }
}

TEST(Page, UnknownFilesAndForeignPagesAreRefused) {
    PageService service;
    EXPECT_EQ(service.Get("/assets/missing.js").status, 404u);
    EXPECT_EQ(service.Get("/assets/missing.js").body, "404 page not found");
    // %2F is an encoded slash, so this asks for a file one folder up. It gets the same answer as
    // any other unknown name.
    EXPECT_EQ(service.Get("/assets/..%2Fserver.cpp").status, 404u);
    EXPECT_EQ(service.Get("/assets/").status, 404u);
    // Origin and Host are judged separately: a foreign value in either one is enough for a 403,
    // while the service's own origin passes.
    EXPECT_EQ(service.Get("/", {{"Origin", "http://evil.example"}}).status, 403u);
    EXPECT_EQ(service.Get("/", {{"Host", "evil.example:8080"}}).status, 403u);
    EXPECT_EQ(service.Get("/", {{"Origin", "http://127.0.0.1:8080"}}).status, 200u);
}

TEST(Page, ContentTypesGoByExtension) {
    // These types have to be right because the files are sent with nosniff, under which a browser
    // refuses a script or style sheet of the wrong type. A.CSS shows that case does not count; a
    // name with no extension and one with an unknown extension end up with the same general type.
    const struct {
        std::string_view name, type;
    } cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"A.CSS", "text/css; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"icon.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"a.json", "application/json; charset=utf-8"},
        {"README", "application/octet-stream"},
        {"a.exe", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::ContentTypeOf(c.name), c.type) << c.name;
}

// The page built into this binary: whatever it names under /assets/ is there.
TEST(Page, TheBuiltInPageFindsEveryFileItNames) {
    PageService service(web::EmbeddedFiles());
    const HttpReply index = service.Get("/");
    ASSERT_EQ(index.status, 200u);
    // A set, so that a name found in several files is requested once.
    std::set<std::string> named;
    for (const web::EmbeddedFile& file : web::EmbeddedFiles()) {
        // Built from pointer and size, since the bytes may hold zeros, as an image does, and need
        // not end in one.
        const std::string text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
        for (std::string& name : testing_support::FirstGroups(text, R"(/assets/([A-Za-z0-9._-]+))")) {
            named.insert(std::move(name));
        }
    }
    for (const auto& name : named) EXPECT_EQ(service.Get("/assets/" + name).status, 200u) << name;
}

// ---- the folder picker's listing

TEST(Browse, ListsTheFoldersOfHomeWithTheImagesDirectlyInEach) {
    PageService service;
    const auto& home = service.home;
    // Path() gives a filesystem path, to which more parts can be joined, while home / "name" gives
    // a string. That is why the deeper names start from Path().
    std::filesystem::create_directories(home.Path() / "Photos" / "2024");
    std::filesystem::create_directories(home / "Empty");
    std::filesystem::create_directories(home / ".cache");
    std::filesystem::create_directories(home / "b-elsewhere");
    // Three of these five count as images: a.png, b.JPG and c.jpeg. The bare name png has no
    // extension. The content is a single x, so this count goes by name and not by what is inside.
    for (const char* name : {"a.png", "b.JPG", "c.jpeg", "notes.txt", "png"})
        WriteFile((home.Path() / "Photos" / name).string(), "x");
    WriteFile((home.Path() / "Photos" / "2024" / "deeper.png").string(), "x");  // not directly inside Photos
    WriteFile(home / "top.png", "x");                                           // a file, not a folder
    // A link to a folder is listed like a folder, with the counts of its target; the link to a
    // file below is left out.
    std::filesystem::create_directory_symlink(home / "Photos", home / "Linked");
    std::filesystem::create_symlink(home / "top.png", home / "link-to-file");
    ::mkfifo((home.Path() / "Photos" / "pipe.png").c_str(), 0600);  // counted as the search counts: not an image

    const json listed = service.Browse("");
    EXPECT_EQ(listed["path"], home.Path().string());
    EXPECT_EQ(listed["parent"], home.Path().parent_path().string());
    const std::string h = home.Path().string();
    // Photos has 3 images directly and 3 + 1 = 4 with the one in 2024. Names sort by byte, so
    // capitals come before b-elsewhere, and .cache is missing because it is hidden. The comparison
    // is exact: a field that does not apply, such as hidden, must be absent rather than false.
    EXPECT_EQ(listed["folders"], json::parse(R"([
        {"encodedPath":")" + h + R"(/Empty","images":0,"imagesUnder":0,"name":"Empty"},
        {"encodedPath":")" + h + R"(/Linked","images":3,"imagesUnder":4,"name":"Linked"},
        {"encodedPath":")" + h + R"(/Photos","images":3,"imagesUnder":4,"name":"Photos"},
        {"encodedPath":")" + h + R"(/b-elsewhere","images":0,"imagesUnder":0,"name":"b-elsewhere"}])"));
    EXPECT_EQ(listed["more"], false);

    const json inside = service.Browse("?path=" + (home / "Photos"));
    EXPECT_EQ(inside["folders"],
              json::parse(R"([{"encodedPath":")" + h + R"(/Photos/2024","images":1,"imagesUnder":1,"name":"2024"}])"));
    EXPECT_EQ(inside["parent"], h);
    EXPECT_EQ(inside["encodedParent"], h);
}

TEST(Browse, ReadsThePathAsBrowsersEncodeIt) {
    PageService service;
    std::filesystem::create_directories(service.home.Path() / "my photos & more" / "x");
    const std::string folder = service.home / "my photos & more";
    std::string encoded;
    // In a query a plus stands for a space, and a bare ampersand would end the path parameter
    // early, so it has to be %26.
    for (const char c : folder)
        encoded += c == ' ' ? std::string("+") : c == '&' ? std::string("%26") : std::string(1, c);
    EXPECT_EQ(service.Browse("?path=" + encoded)["path"], folder);
    // Lexically cleaned, as the include route cleans its paths.
    EXPECT_EQ(service.Browse("?path=" + encoded + "/x/..//.")["path"], folder);
    // The root has nothing above it, which the reply says with null instead of naming the root
    // again.
    EXPECT_EQ(service.Browse("?path=/")["parent"], nullptr);
    EXPECT_EQ(service.Browse("?path=/")["path"], "/");
}

// A name that is not UTF-8 (Latin-1, from an old archive) is shown with
// U+FFFD, and handed out byte for byte in its encoded form, which takes the
// browser into it and the include route to its images.
TEST(Browse, AFolderNameThatIsNotUtf8CanBeEnteredAndAdded) {
    PageService service;
    // A lone byte E9 opens a longer UTF-8 sequence that never comes, which makes the name invalid
    // as UTF-8 though it is a valid file name on Linux.
    const std::string latin1 = service.home / "caf\xe9";
    std::filesystem::create_directories(latin1 + "/inside");
    WriteFile(latin1 + "/a.png", testing_support::PaddedPng(10).bytes);
    const json listed = service.Browse("");
    ASSERT_EQ(listed["folders"].size(), 1u);
    EXPECT_EQ(listed["folders"][0]["name"], "caf\xef\xbf\xbd");
    const std::string encoded = listed["folders"][0]["encodedPath"];
    EXPECT_EQ(encoded, web::PercentEncodePath(service.home.Path().string()) + "/caf%E9");

    const json entered = service.Browse("?path=" + encoded);
    EXPECT_EQ(entered["encodedPath"], encoded);
    EXPECT_EQ(entered["folders"][0]["name"], "inside");

    // The path travels percent-encoded because a JSON string cannot carry the raw byte E9.
    const auto added =
        testing_support::ServeInProcess(service.core, "POST", "/include", json{{"encodedPaths", {encoded}}}.dump(), {});
    ASSERT_EQ(added.status, 200u) << added.body;
    const json files = json::parse(added.body)["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["path"], service.home / "caf\xef\xbf\xbd/a.png");
    // The manager knows the image by its real bytes; the U+FFFD form in the reply is for display
    // and would not open the file.
    EXPECT_TRUE(service.manager.GetImage(latin1 + "/a.png") != nullptr);
}

// A folder of a hundred thousand folders is no list for a picker: the first
// ones are listed, and the reply says there are more.
TEST(Browse, ListsNoMoreFoldersThanItsLimit) {
    PageService service;
    for (int i = 0; i < 5; ++i) std::filesystem::create_directories(service.home / ("f" + std::to_string(i)));
    // With a limit of 3, the folders f0 to f4 are cut after f2. The limited browser is declared
    // before core, whose router uses it.
    const web::FolderBrowser limited(service.home.Path().string(), 3);
    web::ServerCore core{web::MakeRouter(service.routes, service.events, service.page, limited),
                         web::HostGuard("127.0.0.1", 8080),
                         service.requestLog,
                         {},
                         {}};
    const json listed = json::parse(testing_support::ServeInProcess(core, "GET", "/browse", "", {}).body);
    ASSERT_EQ(listed["folders"].size(), 3u);
    EXPECT_EQ(listed["folders"][2]["name"], "f2");
    EXPECT_EQ(listed["more"], true);
}

// What an include of the folder adds, in a service that has no images yet.
std::size_t ImagesAnIncludeAdds(const std::string& encodedPath) {
    // A new service for each call: in a shared one, images added by an earlier include could be
    // missing from the next count. The path is absolute, so it does not matter that this service
    // has another home.
    PageService fresh;
    const auto added = testing_support::ServeInProcess(fresh.core, "POST", "/include",
                                                       json{{"encodedPaths", {encodedPath}}}.dump(), {});
    EXPECT_EQ(added.status, 200u) << encodedPath << ": " << added.body;
    return json::parse(added.body)["files"].size();
}

// The count beside each folder is what adding it adds: the same names, the
// same links (a link as the file it names, once however many paths lead to
// one file), and hidden folders walked only when they are the folder added.
TEST(Browse, CountsUnderEachFolderTheImagesAnIncludeOfItAdds) {
    PageService service;
    TempDir elsewhere;
    const auto& home = service.home;
    std::filesystem::create_directories(home.Path() / "Photos" / "2024" / ".thumbs");
    std::filesystem::create_directories(home.Path() / ".config" / "app" / ".deeper");
    std::filesystem::create_directories(home / "Empty");
    const std::string png = testing_support::PaddedPng(10).bytes;
    for (const char* name : {"a.png", "b.JPG", ".hidden.png", "notes.txt", "png"})
        WriteFile((home.Path() / "Photos" / name).string(), png);
    for (const char* name : {"c.jpeg", "d.png", ".thumbs/t.png"})
        WriteFile((home.Path() / "Photos" / "2024" / name).string(), png);
    for (const char* name : {"x.png", "app/y.png", "app/.deeper/z.png"})
        WriteFile((home.Path() / ".config" / name).string(), png);
    // Lies outside home, so it can only be reached through the link out.png made below.
    WriteFile(elsewhere / "out.png", png);
    ::mkfifo((home.Path() / "Photos" / "pipe.png").c_str(), 0600);
    // Two names for one file: c.jpeg and d.png are all that 2024 adds, however often e.png is met.
    std::filesystem::create_hard_link(home.Path() / "Photos" / "2024" / "d.png",
                                      home.Path() / "Photos" / "2024" / "e.png");
    std::filesystem::create_symlink(home.Path() / "Photos" / "a.png", home.Path() / "Photos" / "same-as-a.png");
    std::filesystem::create_symlink(elsewhere / "out.png", home.Path() / "Photos" / "out.png");
    std::filesystem::create_symlink(home / "missing.png", home.Path() / "Photos" / "broken.png");
    // The name looks like an image but leads to a folder, so it adds nothing to the count of
    // Photos and is itself listed as a folder with the 2 images of 2024.
    std::filesystem::create_directory_symlink(home.Path() / "Photos" / "2024", home.Path() / "Photos" / "folder.png");
    std::filesystem::create_directory_symlink(home.Path() / "Photos" / "2024", home.Path() / "Photos" / "Again");
    std::filesystem::create_directory_symlink(home.Path() / "Photos", home / "Linked");

    // a, b, .hidden, out (a link to a file elsewhere); in 2024: c, and d once
    // for its two names. Never the hidden .thumbs, a link to a folder, a
    // broken link, a pipe, a second path to a.
    const std::map<std::string, std::int64_t> expected{{".config", 2}, {"Empty", 0},     {"Linked", 6}, {"Photos", 6},
                                                       {"2024", 2},    {".thumbs", 1},   {"app", 1},    {".deeper", 1},
                                                       {"Again", 2},   {"folder.png", 2}};
    std::map<std::string, std::int64_t> counted;
    // Folders still to be listed, in encoded form. Each pass takes the last one and adds the
    // folders found in it, until the whole tree has been compared.
    std::vector<std::string> toList{web::PercentEncodePath(home.Path().string())};
    while (!toList.empty()) {
        const json listed = service.Browse("?hidden=1&path=" + toList.back());
        toList.pop_back();
        for (const auto& folder : listed["folders"]) {
            const std::string name = folder["name"];
            SCOPED_TRACE(name);
            // The field would mean that the count was cut short by the budget, and then comparing
            // it with a full include would prove nothing.
            EXPECT_FALSE(folder.contains("imagesUnderMore"));
            EXPECT_EQ(folder.value("hidden", false), name.starts_with('.'));
            ASSERT_TRUE(folder["imagesUnder"].is_number_integer()) << folder;
            const std::string encoded = folder["encodedPath"];
            // The count is held against a real include of the same folder, so a change to the
            // rules of just one of the two shows up here.
            EXPECT_EQ(folder["imagesUnder"].get<std::size_t>(), ImagesAnIncludeAdds(encoded));
            // Keyed by name alone, so a folder reached by several paths, such as .thumbs through
            // 2024, Again and folder.png, overwrites its entry with the latest count.
            counted[name] = folder["imagesUnder"];
            // Linked leads to Photos, which is walked anyway; entering it would only list the same
            // folders a second time.
            if (name != "Linked") toList.push_back(encoded);
        }
    }
    // .config gives 2, from x.png and app/y.png, because z.png lies below the hidden .deeper. When
    // .deeper itself is the folder added, its image counts, hence the 1.
    EXPECT_EQ(counted, expected);

    // Without asking for them, no hidden folder is listed; the counts stay.
    const json plain = service.Browse("");
    std::vector<std::string> names;
    for (const auto& folder : plain["folders"]) names.push_back(folder["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Empty", "Linked", "Photos"}));
    EXPECT_EQ(plain["folders"][2]["imagesUnder"], 6);
    // The seven are a.png, b.JPG and .hidden.png plus four links whose names end in .png:
    // same-as-a, out, broken and folder. The links are not followed for this number, and the pipe
    // is not counted.
    EXPECT_EQ(plain["folders"][2]["images"], 7);  // directly inside, by name, as before
}

// One listing spends one budget on all its counts: the folder where it runs
// out shows what was found so far, and those after it are not counted.
TEST(Browse, CountsWithinOneBudgetAndSaysWhereItRanOut) {
    PageService service;
    const std::string png = testing_support::PaddedPng(10).bytes;
    const struct {
        std::string folder;
        int images;
    } tree[] = {{"a", 3}, {"b/deep", 4}, {"c", 1}};
    for (const auto& [folder, images] : tree) {
        // For b/deep this makes both folders, but the listing of home shows b alone, with the
        // images of deep in its count.
        std::filesystem::create_directories(service.home.Path() / folder);
        for (int i = 0; i < images; ++i) WriteFile(service.home / (folder + "/" + std::to_string(i) + ".png"), png);
    }
    // The folder limit is the usual one and ten minutes are far more than this takes, so it is the
    // 5 that runs out.
    const web::FolderBrowser budgeted(service.home.Path().string(), web::limits::kMaxBrowseFolders,
                                      web::CountBudget{5, std::chrono::minutes(10)});
    web::ServerCore core{web::MakeRouter(service.routes, service.events, service.page, budgeted),
                         web::HostGuard("127.0.0.1", 8080),
                         service.requestLog,
                         {},
                         {}};
    const json listed = json::parse(testing_support::ServeInProcess(core, "GET", "/browse", "", {}).body);
    ASSERT_EQ(listed["folders"].size(), 3u);
    // Of the budget of 5, a takes 3 and b the remaining 2 of its 4 images, so b is marked as
    // having more. Nothing is left for c: its 0 with the mark means not counted, as opposed to a
    // plain 0 for an empty folder.
    const struct {
        std::int64_t images;
        bool more;
    } expected[] = {{3, false}, {2, true}, {0, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        const json& folder = listed["folders"][i];
        SCOPED_TRACE(folder.dump());
        EXPECT_EQ(folder["imagesUnder"], expected[i].images);
        EXPECT_EQ(folder.value("imagesUnderMore", false), expected[i].more);
    }
}

TEST(Browse, RefusesWhatItCannotListInWords) {
    PageService service;
    WriteFile(service.home / "file.png", "x");
    // A missing folder and a file both give 404 but with different words. %zz is no valid escape
    // and is answered like a relative path.
    const struct {
        std::string query;
        unsigned status;
        std::string error;
    } cases[] = {
        {"?path=" + (service.home / "missing"), 404, "folder not found"},
        {"?path=" + (service.home / "file.png"), 404, "not a folder"},
        {"?path=relative/folder", 400, "path must be absolute"},
        {"?path=%zz", 400, "path must be absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(service.Browse(c.query, c.status), json({{"error", c.error}}));
    }
    // Goes through Get because Browse sends no headers and expects a JSON body. The foreign origin
    // is refused here just as it is for the page.
    EXPECT_EQ(service.Get("/browse", {{"Origin", "http://evil.example"}}).status, 403u);
}

TEST(Browse, AFolderThatMayNotBeReadIsRefusedOrMarked) {
    PageService service;
    std::filesystem::create_directories(service.home / "locked");
    std::filesystem::create_directories(service.home / "open");
    {
        // The refusal lasts as long as this object lives, hence the inner block. It is aimed at
        // /locked, so the folder open beside it still reads normally. Permission bits would not do
        // for a test run as root, which may read the folder regardless.
        const util::sys::InjectedFailure refused(util::sys::Call::Open, EACCES, "/locked");
        EXPECT_EQ(service.Browse("?path=" + (service.home / "locked"), 403), json({{"error", "permission denied"}}));
        // Seen from its parent: there, but not to be entered.
        const std::string h = service.home.Path().string();
        // One unreadable folder does not fail the listing of its parent. Its counts are 0 because
        // nothing could be looked at, and readable is false to tell it from an empty folder; where
        // reading works, the field is absent.
        EXPECT_EQ(service.Browse("")["folders"], json::parse(R"([
            {"encodedPath":")" + h + R"(/locked","images":0,"imagesUnder":0,"name":"locked","readable":false},
            {"encodedPath":")" + h + R"(/open","images":0,"imagesUnder":0,"name":"open"}])"));
    }
}

}  // namespace
