/*
 * Checks the path from command line to configuration: ParseOptions yields either an Options or an
 * OptionsRefused with a message, and ApplyOptions then lays the accepted options over a cfg
 * record. The helpers Accepted and Refused unwrap the outcome a test expects and report a failure
 * on the other one. Parsing stops at the first word that is no option, so that word and what
 * follows it are left for the command.
 */
#include "app/cfg/options.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

std::variant<conf::Options, conf::OptionsRefused> Parse(std::vector<std::string_view> arguments) {
    // The second argument is the program's name, which a refusal shows in its "Usage of velk:"
    // heading.
    return conf::ParseOptions(arguments, "velk");
}

conf::Options Accepted(std::vector<std::string_view> arguments) {
    auto parsed = Parse(std::move(arguments));
    if (auto* refused = std::get_if<conf::OptionsRefused>(&parsed)) {
        // ADD_FAILURE marks the test failed without leaving the function, so a default Options is
        // returned and the caller's comparisons still run. The FAIL and ASSERT macros would not
        // compile here, as they need a function returning void.
        ADD_FAILURE() << "refused: " << refused->message;
        return {};
    }
    return std::get<conf::Options>(parsed);
}

std::string Refused(std::vector<std::string_view> arguments) {
    auto parsed = Parse(std::move(arguments));
    if (auto* refused = std::get_if<conf::OptionsRefused>(&parsed)) return refused->message;
    ADD_FAILURE() << "accepted";
    return {};
}

TEST(ParseOptions, DefaultsWhenNothingIsGiven) {
    const conf::Options options = Accepted({});
    EXPECT_EQ(options.port, 8080);
    EXPECT_EQ(options.binDir, "");
    EXPECT_EQ(options.cacheDir, "");
    EXPECT_EQ(options.host, "127.0.0.1");
}

TEST(ParseOptions, AcceptsTheUsualSpellings) {
    const struct {
        std::vector<std::string_view> arguments;
        // The parser itself sets no port range: -1 is accepted as a number, and 0x10 is read as
        // 16.
        std::int64_t port;
        std::string cacheDir;
        std::vector<std::string> words;
        // Rows that leave out the last value expect no version request.
        bool version = false;
    } cases[] = {
        {{"-port", "9000"}, 9000, "", {}},
        {{"--port", "9000"}, 9000, "", {}},
        {{"-port=9000"}, 9000, "", {}},
        {{"--port=9000", "-cacheDir", "D:\\cache"}, 9000, "D:\\cache", {}},
        {{"-cacheDir="}, 8080, "", {}},
        {{"-port", "0x10"}, 16, "", {}},
        {{"-port", "-1"}, -1, "", {}},
        // Parsing stops at the first word; what follows is the command's.
        {{"-port", "9000", "stray", "-cacheDir", "x"}, 9000, "", {"stray", "-cacheDir", "x"}},
        {{"-cacheDir", "/c", "compress", "-restore", "a.png"}, 8080, "/c", {"compress", "-restore", "a.png"}},
        {{"--", "-port", "1"}, 8080, "", {"-port", "1"}},
        {{"-cacheDir", "-port"}, 8080, "-port", {}},  // a value may start with a dash
        {{"-version"}, 8080, "", {}, true},
        {{"--version=true", "-port", "1"}, 1, "", {}, true},
        {{"-version=false"}, 8080, "", {}, false},
        {{"-version", "compress"}, 8080, "", {"compress"}, true},  // a yes/no option takes no value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const conf::Options options = Accepted(c.arguments);
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.cacheDir, c.cacheDir);
        EXPECT_EQ(options.words, c.words);
        EXPECT_EQ(options.version, c.version);
    }
}

TEST(ParseOptions, RefusesWithTheProblemAndTheUsageList) {
    const struct {
        std::vector<std::string_view> arguments;
        std::string problem;
    } cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: parse error"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"---port=1"}, "bad flag syntax: ---port=1"},
        {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const std::string message = Refused(c.arguments);
        // Position 0 means that the message opens with the problem; the usage list follows it.
        EXPECT_EQ(message.find(c.problem), 0u);
        EXPECT_NE(message.find("Usage of velk:"), std::string::npos);
        for (const char* usage :
             {"server port", "dir for image processing executables", "dir for image backup and thumbnails",
              "address to listen on", "print the version and exit"}) {
            EXPECT_NE(message.find(usage), std::string::npos) << usage;
        }
    }
}

// Help is asked, not refused: the caller prints it and ends with status 0.
TEST(ParseOptions, AHelpFlagAsksForHelpAndEndsTheOptions) {
    // In the last row parsing ends at -h, so the unknown -nope behind it is never refused.
    for (const std::vector<std::string_view>& arguments :
         std::vector<std::vector<std::string_view>>{{"-h"}, {"-help"}, {"--help"}, {"-port", "1", "-h", "-nope"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        EXPECT_TRUE(Accepted(arguments).help);
    }
    EXPECT_FALSE(Accepted({"compress", "-h"}).help);  // the command's own
    EXPECT_NE(conf::OptionList().find("  -cacheDir string\n"), std::string::npos);
}

// The settle time of watched folders, for the service and the commands alike.
TEST(ParseOptions, TakesTheSettleTimeAsADuration) {
    using namespace std::chrono_literals;
    EXPECT_EQ(Accepted({}).settle, std::nullopt);
    EXPECT_EQ(Accepted({"-settle", "500ms"}).settle, 500ms);
    EXPECT_EQ(Accepted({"--settle=1m30s", "watch", "d"}).settle, 90s);
    // The value 2 lacks a unit, so the flag refuses it just as ParseDuration does.
    EXPECT_EQ(Refused({"-settle", "2"}).find("invalid value \"2\" for flag -settle: parse error"), 0u);
    EXPECT_EQ(Refused({"-settle"}).find("flag needs an argument: -settle"), 0u);
    EXPECT_NE(conf::OptionList().find("  -settle duration\n"), std::string::npos);
}

TEST(ApplyOptions, OnlyNonEmptyValuesReplaceTheDefaults) {
    // Settle is left out here and keeps the record's own default, which the 2 second check below
    // relies on.
    conf::cfg record{"/tmp", "src", false};
    conf::Options options;
    // With both folders empty the start folder must not creep in: an empty value means not given,
    // not a relative path.
    conf::ApplyOptions(record, options, "/home/u");
    EXPECT_EQ(record.CacheDir, "/tmp");
    EXPECT_EQ(record.BinDir, "src");
    options.binDir = "/opt/tools";
    options.cacheDir = "/srv/cache";
    conf::ApplyOptions(record, options, "/home/u");
    EXPECT_EQ(record.CacheDir, "/srv/cache");
    EXPECT_EQ(record.BinDir, "/opt/tools");
    EXPECT_EQ(record.Settle, std::chrono::seconds(2));
    options.settle = std::chrono::milliseconds(250);
    conf::ApplyOptions(record, options, "/home/u");
    EXPECT_EQ(record.Settle, std::chrono::milliseconds(250));
}

// The tools run in another folder than velk's, so a relative cache folder
// would have named a different place to them.
TEST(ApplyOptions, ARelativeFolderIsTakenFromTheFolderVelkStartedIn) {
    conf::cfg record{"/tmp", "src", false};
    conf::Options options;
    options.cacheDir = "cache";
    // The bytes \xff here and \xe9 in the start folder are not valid UTF-8 where they stand.
    // Folder names are plain bytes and must come through unchanged.
    options.binDir = "../tools\xff";
    conf::ApplyOptions(record, options, "/home/u/\xe9t\xe9");
    EXPECT_EQ(record.CacheDir, "/home/u/\xe9t\xe9/cache");
    // The .. stays in the path: the start folder is put in front and nothing is folded away.
    EXPECT_EQ(record.BinDir, "/home/u/\xe9t\xe9/../tools\xff");
    // The same options are applied again from the root, where joining must give /cache and not
    // //cache.
    conf::ApplyOptions(record, options, "/");
    EXPECT_EQ(record.CacheDir, "/cache");
}

}  // namespace
