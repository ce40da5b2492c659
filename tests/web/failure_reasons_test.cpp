// Why the service left an image as it was, as the image list and the failure
// event tell it (the event's word in "error", a code in "reason", a line in
// "message"), and that such a file stays exactly as it was. The service runs
// as an ordinary account where the case needs one (the tests run as root).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/velk_service.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using nlohmann::json;
using testing_support::Get;
using testing_support::Post;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The first valid bytes of each sample are what the fake tools give as their result; the rest is
// padding that a compression can take away.
const testing_support::PaddedImage kReasonJpeg = testing_support::PaddedJpeg(400);
const testing_support::PaddedImage kReasonPng = testing_support::PaddedPng(500);

// Fake tools that shrink, with a cjpeg-mod that, like the real one, says so
// on its error stream when a file ends before its image does.
void AddTools(const testing_support::VelkService& service) {
    service.tools.AddShrinking(kReasonPng.valid, kReasonJpeg.valid);
    // The eighth argument is the input file. One shorter than the valid length gets the warning,
    // and head then runs in any case, so the script still ends with the status of head. A cut file
    // is therefore told by the error stream alone, not by a failing exit.
    service.tools.Add("cjpeg-mod", "[ \"$(wc -c < \"$8\")\" -lt " + std::to_string(kReasonJpeg.valid) +
                                       " ] && echo 'Premature end of JPEG file' >&2; head -c " +
                                       std::to_string(kReasonJpeg.valid) + " \"$8\"");
}

// The ends of compressions, by image ID, until there are count of them.
std::map<std::string, json> EndsById(testing_support::WsClient& client, std::size_t count) {
    // Progress is measured by distinct identifiers: a second end for the same image replaces the
    // first and does not bring the loop closer to its count.
    std::map<std::string, json> ends;
    while (ends.size() < count) {
        json event = json::parse(client.Read());
        if (event["event"] == "COMPRESS_START") continue;
        const std::string id = event["id"];
        ends[id] = std::move(event);
    }
    return ends;
}

// The file's content together with its metadata as it was before Look touched the mode.
struct Seen {
    std::string bytes;
    struct stat status;
};

Seen Look(const std::string& path) {
    Seen seen{};
    // The status has to be taken first, because the mode is changed next to make the file
    // readable, even one with mode 0000. It is lstat, so a link put in the file's place would show
    // as a link.
    EXPECT_EQ(::lstat(path.c_str(), &seen.status), 0) << path;
    ::chmod(path.c_str(), 0644);
    // Reading happens between the two mode changes. Neither of them alters the modification time,
    // which ExpectUnchanged compares; they do alter the change time, which it leaves out.
    seen.bytes = ReadFile(path);
    ::chmod(path.c_str(), seen.status.st_mode & 07777);
    return seen;
}

void ExpectUnchanged(const Seen& before, const std::string& path) {
    const Seen after = Look(path);
    EXPECT_EQ(after.bytes, before.bytes);
    // Equal bytes are not enough: a file replaced by a renamed copy would have another inode
    // number.
    EXPECT_EQ(after.status.st_ino, before.status.st_ino);
    EXPECT_EQ(after.status.st_mode, before.status.st_mode);
    EXPECT_EQ(after.status.st_uid, before.status.st_uid);
    EXPECT_EQ(after.status.st_gid, before.status.st_gid);
    EXPECT_EQ(after.status.st_mtim.tv_sec, before.status.st_mtim.tv_sec);
    // The nanoseconds catch a rewrite within the same second.
    EXPECT_EQ(after.status.st_mtim.tv_nsec, before.status.st_mtim.tv_nsec);
}

TEST(FailureReasons, TheImageListAndTheEventSayWhyAndTheFileStaysAsItWas) {
    const bool asOther = testing_support::CanRunAsOtherAccount();
    const uid_t user = testing_support::kOtherAccount;
    const gid_t group = testing_support::kOtherGroup;
    // Half of the valid length, so the fake cjpeg-mod finds the file too short and prints its
    // warning.
    const std::string cut = kReasonJpeg.bytes.substr(0, static_cast<std::size_t>(kReasonJpeg.valid) / 2);
    // Exactly the valid length without padding, so a result of that length is no smaller than the
    // input.
    const std::string same = kReasonPng.bytes.substr(0, static_cast<std::size_t>(kReasonPng.valid));
    // The modes isolate each cause. The file owned by root has 0666, so only its owner can be the
    // reason for refusing it, and the one with group 0 belongs to the service's account and is
    // writable, so only its group can be.
    const struct {
        std::string name;
        std::string bytes;
        mode_t mode;
        bool needsRoot;
        uid_t owner;
        gid_t group;
        std::string error;  // "" for none
        std::string reason;
        std::string message;
    } cases[] = {
        {"text.png", "just some words\n", 0644, false, user, group, "COMPRESS_FAILED", "not-an-image",
         "not a PNG or JPEG image"},
        {"empty.png", "", 0644, false, user, group, "COMPRESS_FAILED", "empty", "the file is empty"},
        {"cut.jpg", cut, 0644, false, user, group, "COMPRESS_FAILED", "damaged", "the image is damaged or incomplete"},
        {"secret.jpg", kReasonJpeg.bytes, 0000, false, user, group, "COMPRESS_FAILED", "unreadable",
         "the file cannot be read"},
        {"locked/in.jpg", kReasonJpeg.bytes, 0644, false, user, group, "COMPRESS_FAILED", "folder-not-writable",
         "its folder is not writable"},
        {"same.png", same, 0644, false, user, group, "", "not-smaller", "no smaller result; the original is kept"},
        {"kept.jpg", kReasonJpeg.bytes, 0444, false, user, group, "COMPRESS_FAILED", "read-only", "read-only"},
        {"roots.jpg", kReasonJpeg.bytes, 0666, true, 0, group, "COMPRESS_FAILED", "owned-by-another-account",
         "owned by another account"},
        {"wheel.jpg", kReasonJpeg.bytes, 0664, true, user, 0, "COMPRESS_FAILED", "owned-by-another-group",
         "owned by a group velk cannot give a file to"},
    };
    testing_support::VelkService service;
    AddTools(service);
    service.launcher = testing_support::AsOtherAccount();
    std::filesystem::create_directory(service.images / "locked");
    for (const auto& c : cases) WriteFile(service.images / c.name, c.bytes);
    // Handing over the whole folder must come before the loop below, which gives single files
    // their own owner and group; the other way round it would undo them.
    testing_support::GiveToOtherAccount(service.images.Path());
    testing_support::GiveToOtherAccount(service.cache.Path());
    testing_support::GiveToOtherAccount(service.tools.Dir().Path());
    std::map<std::string, Seen> before;
    for (const auto& c : cases) {
        // A case that is passed over gets no entry in before, and the checks further down use that
        // to skip it. Its file still lies in the folder and is included with the others.
        if (c.needsRoot && !asOther) continue;
        if (asOther) {
            ASSERT_EQ(::chown((service.images / c.name).c_str(), c.owner, c.group), 0);
        }
        ASSERT_EQ(::chmod((service.images / c.name).c_str(), c.mode), 0);
        // Taken once owner, group and mode are final, so the comparison at the end covers only
        // what the service did.
        before.emplace(c.name, Look(service.images / c.name));
    }
    ::chmod((service.images / "locked").c_str(), 0555);
    json added;
    std::map<std::string, json> ends;  // by ID
    std::string list;                  // the reply of GET /images
    {
        // The guard lives for this block, which holds the start, the socket and the requests. The
        // mode changes and file checks come after its end.
        const testing_support::ActingAsOtherAccount asService;
        service.Start();
        // Connected before the include, so that no end of a compression is missed.
        testing_support::WsClient client(service.port);
        const json body{{"paths", {service.images.Path().string()}}};
        added = json::parse(Post(service.port, "/include", body.dump()).body);
        // The count comes from the reply, not from before, as files of untried cases have their
        // ends too. Only after all ends is the list fetched, so it shows final states.
        ends = EndsById(client, added["files"].size());
        list = Get(service.port, "/images").body;
    }
    ::chmod((service.images / "locked").c_str(), 0755);
    std::map<std::string, std::string> ids;  // by name
    for (const auto& file : added["files"]) {
        // The path relative to the folder keeps "locked/in.jpg" whole, as the table names it; the
        // bare file name would not match.
        const std::string name = std::filesystem::relative(file["path"].get<std::string>(), service.images.Path());
        ids[name] = file["id"].get<std::string>();
    }
    std::map<std::string, json> records;  // by ID
    const json listed = json::parse(list);
    for (const auto& file : listed["files"]) records[file["id"].get<std::string>()] = file;

    for (const auto& c : cases) {
        if (!before.contains(c.name)) continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ids.contains(c.name)) << added.dump();
        // Checked first because at() throws for a missing key, which would end the whole test
        // without showing the list.
        ASSERT_TRUE(ends.contains(ids[c.name]) && records.contains(ids[c.name])) << list;
        const json& event = ends.at(ids[c.name]);
        const json& record = records.at(ids[c.name]);
        // An image that got no smaller is told differently in the two places. For same.png the
        // event says COMPRESS_LARGER, while the record has no error at all and the state "larger".
        EXPECT_EQ(event.value("error", ""), c.error.empty() ? "COMPRESS_LARGER" : c.error);
        EXPECT_EQ(event.value("reason", ""), c.reason);
        EXPECT_EQ(event.value("message", ""), c.message);
        EXPECT_EQ(record.value("error", ""), c.error);
        EXPECT_EQ(record.value("reason", ""), c.reason);
        EXPECT_EQ(record.value("message", ""), c.message);
        EXPECT_EQ(record.value("state", ""), c.error.empty() ? "larger" : "failed");
        ExpectUnchanged(before.at(c.name), service.images / c.name);
    }
    // Nothing but the keys the event always had, and the two beside them, in byte order.
    const json expected{{"error", "COMPRESS_FAILED"},
                        {"id", ids["kept.jpg"]},
                        {"message", "read-only"},
                        {"originalSize", kReasonJpeg.bytes.size()},
                        {"path", service.images / "kept.jpg"},
                        {"reason", "read-only"},
                        {"state", "failed"}};
    // The raw text is searched, not the parsed list, since parsing would lose the order of the
    // keys. The expected text includes both braces, so one extra key in the record makes the
    // search fail.
    EXPECT_NE(list.find(expected.dump()), std::string::npos) << list;
    // No original kept for any of them.
    EXPECT_FALSE(std::filesystem::exists(service.cache.Path() / "originals") &&
                 !std::filesystem::is_empty(service.cache.Path() / "originals"));
    // Placed last so that the cases that could run have been checked by now; a failure among them
    // still counts as a failure.
    if (!asOther) GTEST_SKIP() << "the files of another account and group were not tried: not root";
}

// Root may write any file, and must still not rewrite one its owner made read-only.
TEST(FailureReasons, AServiceRunAsRootLeavesAReadOnlyFileAlone) {
    // No launcher is set, so the service runs under the account of the test itself.
    testing_support::VelkService service;
    AddTools(service);
    WriteFile(service.images / "kept.jpg", kReasonJpeg.bytes);
    ASSERT_EQ(::chmod((service.images / "kept.jpg").c_str(), 0444), 0);
    const Seen before = Look(service.images / "kept.jpg");
    service.Start();
    testing_support::WsClient client(service.port);
    (void)Post(service.port, "/include", json{{"paths", {service.images / "kept.jpg"}}}.dump());
    const std::map<std::string, json> ends = EndsById(client, 1);
    const json& event = ends.begin()->second;
    EXPECT_EQ(event.value("reason", ""), "read-only") << event.dump();
    EXPECT_EQ(event.value("message", ""), "read-only");
    ExpectUnchanged(before, service.images / "kept.jpg");
    // No tool was run at all: the refusal comes before any compression is tried.
    EXPECT_EQ(service.tools.Runs(), "");
}

// A file given to another account since it was compressed is not given back
// to the service's account by a restore.
TEST(FailureReasons, ARestoreDoesNotTakeAFileFromItsOwner) {
    // Skipped at the start, unlike the table test, because every step here depends on changing
    // owners.
    if (!testing_support::CanRunAsOtherAccount()) GTEST_SKIP() << "needs root to give a file to another account";
    testing_support::VelkService service;
    AddTools(service);
    service.launcher = testing_support::AsOtherAccount();
    WriteFile(service.images / "a.jpg", kReasonJpeg.bytes);
    testing_support::GiveToOtherAccount(service.images.Path());
    testing_support::GiveToOtherAccount(service.cache.Path());
    testing_support::GiveToOtherAccount(service.tools.Dir().Path());
    std::string id;
    {
        const testing_support::ActingAsOtherAccount asService;
        service.Start();
        testing_support::WsClient client(service.port);
        const json added =
            json::parse(Post(service.port, "/include", json{{"paths", {service.images / "a.jpg"}}}.dump()).body);
        id = added["files"][0]["id"];
        // The compression has to succeed first, or the restore would have nothing to put back and
        // its refusal would prove nothing about the owner.
        ASSERT_EQ(EndsById(client, 1).at(id)["event"], "COMPRESS_SUCCESS");
    }
    ASSERT_EQ(::chown((service.images / "a.jpg").c_str(), 0, 0), 0);
    // Taken after the change of owner, so it holds the compressed bytes under root's ownership,
    // and that is what must remain after the refused restore.
    const Seen before = Look(service.images / "a.jpg");
    json reply;
    {
        const testing_support::ActingAsOtherAccount asService;
        reply = json::parse(Post(service.port, "/restore", json{{"ids", {id}}}.dump()).body);
    }
    EXPECT_EQ(reply["restored"], json::array());
    // An array with one object. Its reason is the readable line that the image list gives as
    // "message", not the code "owned-by-another-account".
    EXPECT_EQ(reply["refused"], (json{{{"id", id}, {"reason", "owned by another account"}}}));
    ExpectUnchanged(before, service.images / "a.jpg");
}

}  // namespace
