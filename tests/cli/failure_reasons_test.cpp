// What "velk compress" says of each image it leaves as it was, and that it
// leaves it exactly so: bytes, mode, owner and modification time, and no
// original kept for it. As root the command runs as an ordinary account,
// for which a file of mode 000 or a folder of mode 555 is what it is to a user.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_tools.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const testing_support::PaddedImage kRefusedJpeg = testing_support::PaddedJpeg(400);
const testing_support::PaddedImage kRefusedPng = testing_support::PaddedPng(500);

struct RefusalCase {
    std::string name;  // in the images folder
    std::string bytes;
    mode_t mode;
    bool needsRoot;    // its owner or group is one the command's account cannot give a file
    uid_t owner;       // when root
    gid_t group;       // when root
    std::string line;  // the command's line for it, after "<path>: "
};

std::vector<RefusalCase> Cases() {
    const std::string cut = kRefusedJpeg.bytes.substr(0, static_cast<std::size_t>(kRefusedJpeg.valid) / 2);
    const uid_t user = testing_support::kOtherAccount;
    const gid_t group = testing_support::kOtherGroup;
    return {
        {"text.png", "just some words, not a picture\n", 0644, false, user, group, "failed: not a PNG or JPEG image"},
        {"empty.png", "", 0644, false, user, group, "failed: the file is empty"},
        {"cut.jpg", cut, 0644, false, user, group, "failed: the image is damaged or incomplete"},
        {"secret.jpg", kRefusedJpeg.bytes, 0000, false, user, group, "failed: the file cannot be read"},
        {"locked/in.jpg", kRefusedJpeg.bytes, 0644, false, user, group, "failed: its folder is not writable"},
        {"same.png", kRefusedPng.bytes.substr(0, static_cast<std::size_t>(kRefusedPng.valid)), 0644, false, user, group,
         "not smaller"},
        {"kept.jpg", kRefusedJpeg.bytes, 0444, false, user, group, "failed: read-only"},
        {"roots.jpg", kRefusedJpeg.bytes, 0666, true, 0, group, "failed: owned by another account"},
        {"wheel.jpg", kRefusedJpeg.bytes, 0664, true, user, 0, "failed: owned by a group velk cannot give a file to"},
    };
}

struct FileStatus {
    std::string bytes;
    mode_t mode;
    uid_t owner;
    gid_t group;
    struct timespec modified;
};

FileStatus StatusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    const mode_t mode = status.st_mode;
    ::chmod(path.c_str(), 0644);
    FileStatus seen{ReadFile(path), mode, status.st_uid, status.st_gid, status.st_mtim};
    ::chmod(path.c_str(), mode & 07777);
    return seen;
}

TEST(FailureReasons, TheCommandSaysWhyAndLeavesEachFileAsItWas) {
    const bool asOther = testing_support::CanRunAsOtherAccount();
    const TempDir images;
    const TempDir cache;
    const testing_support::FakeTools tools;
    tools.AddShrinking(kRefusedPng.valid, kRefusedJpeg.valid);
    // Like the real one, a cjpeg-mod that reads a file ending before its
    // image does says so on its error stream.
    tools.Add("cjpeg-mod", "[ \"$(wc -c < \"$8\")\" -lt " + std::to_string(kRefusedJpeg.valid) +
                               " ] && echo 'Premature end of JPEG file' >&2; head -c " +
                               std::to_string(kRefusedJpeg.valid) + " \"$8\"");
    // The fake tools note their runs in their own folder.
    testing_support::GiveToOtherAccount(tools.Dir().Path());
    std::filesystem::create_directory(images / "locked");
    WriteFile(images / "fine.jpg", kRefusedJpeg.bytes);
    std::vector<RefusalCase> cases;
    for (const RefusalCase& c : Cases()) {
        if (c.needsRoot && !asOther) continue;
        cases.push_back(c);
        WriteFile(images / c.name, c.bytes);
    }
    testing_support::GiveToOtherAccount(images.Path());
    testing_support::GiveToOtherAccount(cache.Path());
    std::vector<FileStatus> before;
    for (const RefusalCase& c : cases) {
        if (asOther) {
            ASSERT_EQ(::chown((images / c.name).c_str(), c.owner, c.group), 0);
        }
        ASSERT_EQ(::chmod((images / c.name).c_str(), c.mode), 0);
        before.push_back(StatusOf(images / c.name));
    }
    ::chmod((images / "locked").c_str(), 0555);

    std::vector<std::string> argv = testing_support::AsOtherAccount();
    argv.insert(argv.end(), {VELK_BINARY, "-binDir", tools.Dir().Path().string(), "-cacheDir", cache.Path().string(),
                             "compress", images.Path().string()});
    const testing_support::ToolRun run = testing_support::RunTool(
        argv, {.environment = {{"GOPATH", std::nullopt}, {"velk_debug", std::nullopt}, {"HOME", std::nullopt}},
               .bound = 60s});
    ::chmod((images / "locked").c_str(), 0755);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string& out = run.out;
    EXPECT_NE(out.find(images / "fine.jpg" + ": compressed"), std::string::npos) << out;

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RefusalCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string line = images / c.name + ": " + c.line;
        EXPECT_NE(out.find(line), std::string::npos) << out;
        const FileStatus after = StatusOf(images / c.name);
        EXPECT_EQ(after.bytes, before[i].bytes);
        EXPECT_EQ(after.mode, before[i].mode);
        EXPECT_EQ(after.owner, before[i].owner);
        EXPECT_EQ(after.group, before[i].group);
        EXPECT_EQ(after.modified.tv_sec, before[i].modified.tv_sec);
        EXPECT_EQ(after.modified.tv_nsec, before[i].modified.tv_nsec);
    }
    // Only the image that was compressed has its original kept.
    int originals = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache.Path() / "originals")) {
        if (entry.is_regular_file()) ++originals;
    }
    EXPECT_EQ(originals, 1);
    if (!asOther) GTEST_SKIP() << "the files of another account and group were not tried: not root";
}

}  // namespace
