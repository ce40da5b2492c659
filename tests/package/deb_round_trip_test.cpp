// The Debian package as a user meets it: installed with apt-get, the installed
// velk (started with no tools option, on a free port and a cache of its own)
// compresses a real PNG and a real JPEG through the API with the installed
// tools and puts both originals back; then the package is removed again.
// Installing changes the machine and needs root, so the test runs only where
// VELK_DEB names the package to try (scripts/test makes one and sets it).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kInstalledVelk = "/usr/bin/velk";
constexpr const char* kInstalledTools = "/usr/libexec/velk";

// apt-get as root, or through sudo without a password prompt.
std::vector<std::string> AptGet(std::vector<std::string> arguments) {
    std::vector<std::string> argv;
    if (::geteuid() != 0) argv = {"/usr/bin/sudo", "-n"};
    argv.insert(argv.end(), {"/usr/bin/apt-get", "-y", "-q", "--no-install-recommends"});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

struct AptRun {
    std::optional<int> status;
    std::string output;
};

AptRun RunAptGet(std::vector<std::string> arguments) {
    ChildProcess apt(AptGet(std::move(arguments)), {{"DEBIAN_FRONTEND", "noninteractive"}});
    AptRun run{apt.Wait(240s), {}};
    run.output = apt.Stdout() + apt.Stderr();
    return run;
}

// Removes the package when the test ends, however it ends.
class InstalledPackage {
public:
    explicit InstalledPackage(const std::string& deb) {
        const AptRun install = RunAptGet({"install", std::filesystem::absolute(deb).string()});
        installed_ = install.status == 0;
        output_ = install.output;
    }
    ~InstalledPackage() {
        if (installed_) (void)RunAptGet({"purge", "velk"});
    }
    InstalledPackage(const InstalledPackage&) = delete;
    InstalledPackage& operator=(const InstalledPackage&) = delete;

    bool Installed() const { return installed_; }
    const std::string& Output() const { return output_; }
    // Removes it now, for a test of the removal.
    AptRun Remove() {
        installed_ = false;
        return RunAptGet({"purge", "velk"});
    }

private:
    bool installed_ = false;
    std::string output_;
};

TEST(DebianPackage, InstallsCompressesRestoresAndRemoves) {
    const char* deb = std::getenv("VELK_DEB");
    if (deb == nullptr || *deb == '\0') GTEST_SKIP() << "VELK_DEB names no package to install";
    InstalledPackage package(deb);
    ASSERT_TRUE(package.Installed()) << package.Output();

    for (const char* file :
         {"/usr/libexec/velk/pngquant-mod.exe", "/usr/libexec/velk/cjpeg-mod.exe", "/usr/libexec/velk/advpng.exe",
          "/usr/libexec/velk/advdef.exe", "/usr/share/man/man1/velk.1.gz", "/usr/lib/systemd/user/velk.service",
          "/usr/share/doc/velk/README.md"}) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
    // The user unit starts the velk it came with.
    EXPECT_NE(ReadFile("/usr/lib/systemd/user/velk.service").find("\nExecStart=/usr/bin/velk\n"), std::string::npos);
    ChildProcess version({kInstalledVelk, "-version"});
    EXPECT_EQ(version.Wait(10s), 0);
    EXPECT_EQ(version.Stdout(), "velk " VELK_VERSION "\n");

    const testing_support::TempDir images;
    const testing_support::TempDir home;
    const std::string photo = images / "photo.jpg";
    const std::string drawing = images / "drawing.png";
    const std::string photoBytes = testing_support::PhotoJpeg(800, 600, 95);
    const std::string drawingBytes = testing_support::PhotoPng(400, 300);
    WriteFile(photo, photoBytes);
    WriteFile(drawing, drawingBytes);

    const int port = testing_support::FreePort();
    {
        // As a user starts it: no tools option, no GOPATH, a home of its own.
        ChildProcess velk({kInstalledVelk, "-port", std::to_string(port)}, {{"HOME", home.Path().string()},
                                                                            {"XDG_DATA_HOME", std::nullopt},
                                                                            {"GOPATH", std::nullopt},
                                                                            {"velk_debug", std::nullopt}});
        ASSERT_TRUE(testing_support::WaitUntilServing(port, 10s)) << velk.Stderr();
        ASSERT_TRUE(velk.WaitForStdout("velk is ready", 10s)) << velk.Stdout();
        EXPECT_NE(velk.Stdout().find(std::string("BinDir:\"") + kInstalledTools + "\""), std::string::npos)
            << velk.Stdout();

        const auto included = testing_support::Post(port, "/include", json{{"paths", {images.Path().string()}}}.dump());
        ASSERT_EQ(included.status, 200u) << included.body;
        ASSERT_TRUE(velk.WaitForStdout("compress >>> " + photo, 120s)) << velk.Stdout();
        ASSERT_TRUE(velk.WaitForStdout("compress >>> " + drawing, 120s)) << velk.Stdout();

        const json files = json::parse(testing_support::Get(port, "/images").body)["files"];
        ASSERT_EQ(files.size(), 2u) << files.dump();
        std::vector<std::string> ids;
        for (const auto& file : files) {
            EXPECT_EQ(file["state"], "compressed") << file.dump();
            ids.push_back(file["id"]);
        }
        const std::string smallerPhoto = ReadFile(photo);
        const std::string smallerDrawing = ReadFile(drawing);
        EXPECT_LT(smallerPhoto.size(), photoBytes.size());
        EXPECT_LT(smallerDrawing.size(), drawingBytes.size());
        EXPECT_TRUE(smallerPhoto.starts_with("\xff\xd8\xff"));
        EXPECT_TRUE(smallerDrawing.starts_with("\x89PNG\r\n\x1a\n"));
        // The backups went to the default cache folder in the user's home.
        EXPECT_TRUE(std::filesystem::is_directory(home.Path() / ".local/share/velk"));

        const auto restored = testing_support::Post(port, "/restore", json{{"ids", ids}}.dump());
        EXPECT_EQ(restored.status, 200u) << restored.body;
        EXPECT_EQ(ReadFile(photo), photoBytes);
        EXPECT_EQ(ReadFile(drawing), drawingBytes);
    }

    const AptRun removal = package.Remove();
    EXPECT_EQ(removal.status, 0) << removal.output;
    EXPECT_FALSE(std::filesystem::exists(kInstalledVelk));
    EXPECT_FALSE(std::filesystem::exists(kInstalledTools));
}

}  // namespace
