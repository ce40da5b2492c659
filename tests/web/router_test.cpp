/*
 * Looks up paths in a small route table and decodes raw paths, both without a server. SampleRouter
 * registers the routes, and the tests check the outcome of Find together with the matched pattern,
 * the named segments and the redirect target. DecodePath is tested apart from the router, from raw
 * text to decoded text or nothing.
 */
#include "app/web/router.hpp"

#include <gtest/gtest.h>

namespace {

using Outcome = web::Router::Lookup::Outcome;

// The handlers are empty because the tests only look routes up and never call them.
web::Router SampleRouter() {
    web::Router router;
    for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/info"}, {"POST", "/include"}, {"GET", "/image/:id/:type"}, {"GET", "/"}}) {
        router.Handle(method, pattern, method + " " + pattern, [](web::Context&) {});
    }
    return router;
}

TEST(Router, FindsRoutesWithNamedSegments) {
    const web::Router router = SampleRouter();
    const auto found = router.Find("GET", "/image/12/thumbnail");
    ASSERT_EQ(found.outcome, Outcome::Found);
    EXPECT_EQ(found.route->pattern, "/image/:id/:type");
    EXPECT_EQ(found.params, (web::Params{{"id", "12"}, {"type", "thumbnail"}}));
    EXPECT_EQ(router.Find("GET", "/").outcome, Outcome::Found);
}

TEST(Router, AnswersEverythingElseWithNotFoundOrARedirect) {
    const web::Router router = SampleRouter();
    // A redirect drops one slash, and only if the rest is a route: "/info/" leads to "/info", but
    // "/info//" would leave "/info/", which is none. Rows without a redirect expect an empty
    // redirectPath.
    const struct {
        std::string_view method, path;
        Outcome want;
        std::string_view redirect;
    } cases[] = {
        {"GET", "/nope", Outcome::NotFound, ""},
        {"GET", "/include", Outcome::NotFound, ""},  // known path, other method: never 405
        {"DELETE", "/info", Outcome::NotFound, ""},
        {"GET", "/image//original", Outcome::NotFound, ""},  // a parameter is never empty
        {"GET", "/image/1", Outcome::NotFound, ""},
        {"GET", "/image/1/original/extra", Outcome::NotFound, ""},
        {"GET", "/info/", Outcome::RedirectTrailingSlash, "/info"},
        {"POST", "/include/", Outcome::RedirectTrailingSlash, "/include"},
        {"GET", "/image/1/original/", Outcome::RedirectTrailingSlash, "/image/1/original"},
        {"GET", "/info//", Outcome::NotFound, ""},
        {"GET", "/Info", Outcome::NotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        const auto lookup = router.Find(c.method, c.path);
        EXPECT_EQ(lookup.outcome, c.want);
        EXPECT_EQ(lookup.redirectPath, c.redirect);
    }
}

TEST(DecodePath, DecodesPercentEscapes) {
    // A single bad or cut-off escape voids the whole path, giving nullopt instead of a
    // half-decoded text. Three escapes may form one character, as in %e2%96%b6, and a plus is not
    // a space in a path.
    const struct {
        std::string_view raw;
        std::optional<std::string> want;
    } cases[] = {
        {"/image/D%3A%5Cx.jpg/original", "/image/D:\\x.jpg/original"},
        {"/a%20b", "/a b"},
        {"/%e2%96%b6", "/\u25b6"},
        {"/plus+stays", "/plus+stays"},
        {"/bad%zz", std::nullopt},
        {"/cut%4", std::nullopt},
        {"/cut%", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(web::DecodePath(c.raw), c.want);
    }
}

}  // namespace
