/*
 * Checks how a configuration record gets its defaults and how it is printed as Go syntax. The
 * tests build a fake environment from a map, pass it to MakeDefault or DefaultBinDir with an
 * optional executable folder, and compare fields of the result. Because the lookup answers from
 * the map alone, the variables of the machine running the tests do not reach it. The tools-folder
 * test also lays out a temporary tree, since its answer depends on which folders exist.
 */
#include "app/cfg/cfg.hpp"

#include <map>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

// The map moves into the closure, so the lookup owns its variables. A missing name gives nullopt
// and a name mapped to "" gives an empty string, which lets the cases below tell unset from empty.
conf::EnvironmentLookup Environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        // std::map with its default comparison cannot search by string_view, hence the temporary
        // string.
        const auto found = variables.find(std::string{name});
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

TEST(MakeDefault, WithNoEnvironmentUsesTheFixedDefaultsAndAFolderOfItsOwnUnderTmp) {
    const conf::cfg record = conf::MakeDefault(Environment({}), std::nullopt);
    EXPECT_EQ(record.CacheDir, "/tmp/velk");
    EXPECT_EQ(record.BinDir, "src");
    EXPECT_FALSE(record.Debug);
    EXPECT_EQ(conf::GoSyntax(record), R"(&conf.cfg{CacheDir:"/tmp/velk", BinDir:"src", Debug:false})");
}

// XDG_DATA_HOME wins when it is absolute. Empty or relative, it gives way to HOME, and an empty or
// relative HOME gives way to /tmp/velk.
TEST(MakeDefault, KeepsBackupsInThePersistentDataFolder) {
    const struct {
        std::map<std::string, std::string> environment;
        std::string want;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/me"}}, "/data/velk"},
        {{{"XDG_DATA_HOME", "/data/"}}, "/data/velk"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/me"}}, "/home/me/.local/share/velk"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/me"}}, "/home/me/.local/share/velk"},
        {{{"HOME", "/home/me"}}, "/home/me/.local/share/velk"},
        {{{"HOME", ""}}, "/tmp/velk"},
        {{{"HOME", "relative"}}, "/tmp/velk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conf::MakeDefault(Environment(c.environment), std::nullopt).CacheDir, c.want) << c.want;
    }
}

// The joined path is cleaned: rel/./x loses its dot. A backslash is an ordinary character, and an
// empty GOPATH gives src, not /src.
TEST(MakeDefault, JoinsGopathWithSrc) {
    const struct {
        std::string gopath, want;
    } cases[] = {
        {"C:\\work", "C:\\work/src"},
        {"/a/b/", "/a/b/src"},
        {"", "src"},
        {"rel/./x", "rel/x/src"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gopath);
        EXPECT_EQ(conf::MakeDefault(Environment({{"GOPATH", c.gopath}}), std::nullopt).BinDir, c.want);
    }
}

// The tools folder that came with the program, in the layouts it comes in.
TEST(DefaultBinDir, FindsTheToolsThatCameWithTheExecutable) {
    const testing_support::TempDir root;
    const auto folders = [&root](std::initializer_list<std::string_view> names) {
        for (const auto name : names) std::filesystem::create_directories(root.Path() / name);
    };
    folders({"build/tools", "usr/bin", "usr/libexec/velk", "opt/velk/bin", "bare/bin"});
    // Here tools exists but is a regular file, so a lookup that only tested for existence would
    // wrongly accept it.
    const std::string fileNotFolder = root / "odd/bin";
    folders({"odd/bin"});
    testing_support::WriteFile(root / "odd/bin/tools", "a file, not the tools folder");

    const struct {
        std::map<std::string, std::string> environment;
        std::optional<std::string> executableFolder;
        std::string want;
    } cases[] = {
        {{}, root / "build", root / "build/tools"},         // run from the build tree
        {{}, root / "usr/bin", root / "usr/libexec/velk"},  // installed
        {{}, root / "usr/bin/", root / "usr/libexec/velk"},
        {{}, root / "opt/velk/bin", "src"},  // installed without its tools
        {{}, root / "bare/bin", "src"},
        {{}, fileNotFolder, "src"},
        {{}, std::nullopt, "src"},
        {{{"GOPATH", "/go"}}, root / "build", "/go/src"},                 // GOPATH keeps its meaning
        {{{"GOPATH", ""}}, root / "usr/bin", root / "usr/libexec/velk"},  // empty is not set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executableFolder.value_or("(unknown)"));
        EXPECT_EQ(conf::DefaultBinDir(Environment(c.environment), c.executableFolder), c.want);
        EXPECT_EQ(conf::MakeDefault(Environment(c.environment), c.executableFolder).BinDir, c.want);
    }
}

// The value is not read as a yes or no: "0" and "false" turn debugging on as well.
TEST(MakeDefault, AnyNonEmptyVelkDebugTurnsDebugOn) {
    const struct {
        std::string value;
        bool want;
    } cases[] = {{"1", true}, {"0", true}, {"false", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(conf::MakeDefault(Environment({{"velk_debug", c.value}}), std::nullopt).Debug, c.want);
    }
}

TEST(GoSyntax, QuotesStringsTheGoWay) {
    const conf::cfg record{R"(D:\cache "x")", "a\nb", true};
    // The raw string expects a backslash and an n where BinDir holds one real newline.
    EXPECT_EQ(conf::GoSyntax(record), R"(&conf.cfg{CacheDir:"D:\\cache \"x\"", BinDir:"a\nb", Debug:true})");
}

}  // namespace
