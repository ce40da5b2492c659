#include "app/cfg/cfg.hpp"

#include <map>

#include <gtest/gtest.h>

namespace {

conf::EnvironmentLookup Environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string{name});
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

TEST(MakeDefault, WithNoEnvironmentUsesTheFixedDefaults) {
    const conf::cfg record = conf::MakeDefault(Environment({}));
    EXPECT_EQ(record.CacheDir, "/tmp");
    EXPECT_EQ(record.BinDir, "src");
    EXPECT_FALSE(record.Debug);
    EXPECT_EQ(conf::GoSyntax(record), R"(&conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false})");
}

TEST(MakeDefault, KeepsBackupsInThePersistentDataFolder) {
    const struct { std::map<std::string, std::string> environment; std::string want; } cases[] = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/me"}}, "/data/velk"},
        {{{"XDG_DATA_HOME", "/data/"}}, "/data/velk"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/me"}}, "/home/me/.local/share/velk"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/me"}}, "/home/me/.local/share/velk"},
        {{{"HOME", "/home/me"}}, "/home/me/.local/share/velk"},
        {{{"HOME", ""}}, "/tmp"},
        {{{"HOME", "relative"}}, "/tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conf::MakeDefault(Environment(c.environment)).CacheDir, c.want) << c.want;
    }
}

TEST(MakeDefault, JoinsGopathWithSrc) {
    const struct { std::string gopath, want; } cases[] = {
        {"C:\\work", "C:\\work/src"}, {"/a/b/", "/a/b/src"}, {"", "src"}, {"rel/./x", "rel/x/src"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gopath);
        EXPECT_EQ(conf::MakeDefault(Environment({{"GOPATH", c.gopath}})).BinDir, c.want);
    }
}

TEST(MakeDefault, AnyNonEmptyVelkDebugTurnsDebugOn) {
    const struct { std::string value; bool want; } cases[] = {{"1", true}, {"0", true}, {"false", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(conf::MakeDefault(Environment({{"velk_debug", c.value}})).Debug, c.want);
    }
}

TEST(GoSyntax, QuotesStringsTheGoWay) {
    const conf::cfg record{R"(D:\cache "x")", "a\nb", true};
    EXPECT_EQ(conf::GoSyntax(record), R"(&conf.cfg{CacheDir:"D:\\cache \"x\"", BinDir:"a\nb", Debug:true})");
}

}  // namespace
