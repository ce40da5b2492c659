/*
 * Runs the decoders of request bodies, and the check of the content type, over tables of raw input
 * and compares what comes out. The list decoders either return their strings or raise
 * util::Failure, while the flag decoder answers false for the odd shapes it is given here. Where a
 * test loops over a table, SCOPED_TRACE names the row, so a failed check shows which input caused
 * it. The tests share no state and may run in any order.
 */
#include "app/web/request_body.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "app/util/failure.hpp"

namespace {

using List = std::vector<std::string>;

// Absence is not an error here: a missing key, a null list and a null body all give an empty list,
// and a null element becomes an empty string. Decoding ends with the first JSON value, so a second
// object or stray words after it change nothing.
TEST(DecodeIDList, ReadsTheListTheWayTheFrontEndSendsIt) {
    const struct {
        std::string body;
        List want;
    } cases[] = {
        {R"({"ids":["1","2"]})", {"1", "2"}},
        {R"({"IDS":["1"]})", {"1"}},
        {R"({"Ids":["1"],"ids":["2"],"iDs":["3"]})", {"2"}},  // the exact key wins
        {R"({"IDS":["1"],"Ids":["2"]})", {"2"}},              // among folded keys, the last
        {R"({"ids":["1"],"other":5})", {"1"}},
        {R"({"other":5})", {}},
        {R"({"ids":null})", {}},
        {R"({"ids":[]})", {}},
        {R"(null)", {}},
        {R"({"ids":["1",null]})", {"1", ""}},
        {R"( {"ids":["1"]} trailing words)", {"1"}},
        {R"({"ids":["1"]}{"ids":["2"]})", {"1"}},
        {R"({"ids":["caf\u00e9"]})", {"caf\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(web::DecodeIDList(c.body).IDs.Strings(), c.want);
    }
}

TEST(DecodePathList, RaisesAFailureForWhatItCannotDecode) {
    // The bodies fail for different reasons: nothing to read, a top level that is no object, a
    // list or element of the wrong type, or JSON that is cut off.
    for (const std::string body : {"", "   ", "[]", "\"paths\"", "5", R"({"paths":"a.png"})", R"({"paths":[1]})",
                                   R"({"paths":[["a"]]})", R"({"paths":{}})", R"({"paths":)", "{"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW((void)web::DecodePathList(body), util::Failure);
    }
    EXPECT_EQ(web::DecodePathList(R"({"PATHS":["/a"]})").Paths.Strings(), List{"/a"});
}

// Paths whose bytes are not UTF-8 come as their bytes, percent-encoded.
TEST(DecodePathList, TakesEncodedPathsByteForByte) {
    // Encoded paths follow the plain ones in the result. %E9 must become the single byte 0xE9,
    // which is not valid UTF-8 alone, and %20 a space. The extra parentheses around List keep its
    // commas from splitting the macro's arguments.
    EXPECT_EQ(web::DecodePathList(R"({"paths":["/a"],"encodedPaths":["/caf%E9","/b%20c"]})").Paths.Strings(),
              (List{"/a", "/caf\xe9", "/b c"}));
    EXPECT_THROW((void)web::DecodePathList(R"({"encodedPaths":["/bad%zz"]})"), util::Failure);
    EXPECT_THROW((void)web::DecodePathList(R"({"encodedPaths":"/a"})"), util::Failure);
}

TEST(DecodePathList, GivesUpEarlyOnDeepNesting) {
    // Eight megabytes of "[" once made millions of nested values per request.
    const struct {
        std::string_view name;
        std::string body;
    } cases[] = {
        {"unclosed arrays", std::string(8 * 1024 * 1024, '[')},
        {"closed arrays", std::string(100, '[') + std::string(100, ']')},
        {"objects",
         [] {
             std::string body;
             // None of the 100 objects is closed, so the expected text also shows that the depth
             // is reported before the missing ends are.
             for (int i = 0; i < 100; ++i) body += R"({"a":)";
             return body;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_THROW would not look at the message, and other decoding errors are a
        // util::Failure too, so the text is compared by hand.
        try {
            (void)web::DecodePathList(c.body);
            ADD_FAILURE() << "decoded";
        } catch (const util::Failure& failure) {
            EXPECT_EQ(failure.Text(), "decode PathList: nested deeper than 64 levels");
        }
    }
    // Deep, but within the limit: decoded, and refused for its shape.
    EXPECT_THROW((void)web::DecodePathList(std::string(60, '[') + std::string(60, ']')), util::Failure);
}

// "forget" on /remove: only a top-level true counts, its key matched as the lists' keys are.
TEST(DecodeFlag, IsTrueOnlyForATopLevelTrue) {
    const struct {
        const char* body;
        bool value;
    } cases[] = {
        {R"({"ids":["1"],"forget":true})", true},
        {R"({"ids":["1"],"FORGET":true})", true},
        {R"({"ids":["1"]})", false},
        {R"({"forget":false})", false},
        {R"({"forget":"yes"})", false},
        {R"({"forget":1})", false},
        {R"({"forget":[true]})", false},
        {R"({"other":{"forget":true}})", false},
        {R"({"FORGET":true,"forget":false})", false},
        {R"({"forget":false,"Forget":true})", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(web::DecodeFlag(c.body, "forget"), c.value);
    }
}

TEST(IsJsonContentType, AcceptsJSONAndRefusesWhatABrowserSendsWithoutAsking) {
    const struct {
        // No header at all (nullopt) is accepted, but a header that is present and empty is
        // refused; the two must stay distinct.
        std::optional<std::string_view> type;
        bool want;
    } cases[] = {
        {std::nullopt, true},
        {"application/json", true},
        {"Application/JSON; charset=utf-8", true},
        {" application/json ;charset=UTF-8", true},
        {"text/plain", false},
        {"text/plain; charset=utf-8", false},
        {"application/x-www-form-urlencoded", false},
        {"multipart/form-data; boundary=x", false},
        {"application/jsonp", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.value_or("(none)"));
        EXPECT_EQ(web::IsJsonContentType(c.type), c.want);
    }
}

}  // namespace
