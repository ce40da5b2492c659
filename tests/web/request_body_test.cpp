#include "app/web/request_body.hpp"

#include <gtest/gtest.h>

#include "app/util/failure.hpp"

namespace {

using List = std::vector<std::string>;

TEST(DecodeIDList, ReadsTheListTheWayTheFrontEndSendsIt) {
    const struct { std::string body; List want; } cases[] = {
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
        EXPECT_EQ(web::DecodeIDList(c.body).IDs, c.want);
    }
}

TEST(DecodePathList, RaisesAFailureForWhatItCannotDecode) {
    for (const std::string body : {"", "   ", "[]", "\"paths\"", "5", R"({"paths":"a.png"})", R"({"paths":[1]})",
                                   R"({"paths":[["a"]]})", R"({"paths":{}})", R"({"paths":)", "{"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW((void)web::DecodePathList(body), util::Failure);
    }
    EXPECT_EQ(web::DecodePathList(R"({"PATHS":["/a"]})").Paths, List{"/a"});
}

}  // namespace
