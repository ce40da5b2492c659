/*
 * Pins down which arguments make util::PanicIf throw and what the thrown util::Failure carries.
 * Each case passes its values through Raised, which turns the exception into an optional, so that
 * returning and throwing are both plain results to compare. One value is judged by itself, two are
 * a flag and a payload, and other counts are a failure of their own.
 */
#include "app/util/panic_if.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace {

// The failure PanicIf raised, or nullopt when it returned.
template <class... Values>
std::optional<util::Failure> Raised(const Values&... values) {
    // Only util::Failure is caught; another exception leaves the helper and fails the test.
    try {
        util::PanicIf(values...);
    } catch (const util::Failure& failure) {
        return failure;
    }
    return std::nullopt;
}

// A type PanicIf knows nothing about: alone it raises nothing, as a payload it must come back
// unchanged.
struct Point {
    int x, y;
};

TEST(PanicIf, OneValueRaisesOnlyErrorsAndNonEmptyTexts) {
    EXPECT_FALSE(Raised(util::Error()));
    EXPECT_FALSE(Raised(std::error_code()));
    EXPECT_FALSE(Raised(std::string()));
    EXPECT_FALSE(Raised(""));
    EXPECT_FALSE(Raised(42));
    EXPECT_FALSE(Raised(nullptr));
    EXPECT_FALSE(Raised(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(Raised(Point{1, 2}));

    const auto error = Raised(util::Error("open x: no such file or directory"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Text(), "open x: no such file or directory");
    // any_cast needs the exact type, so this also shows that the payload was kept as an Error and
    // not as its text.
    EXPECT_EQ(std::any_cast<util::Error>(error->Value()).Text(), "open x: no such file or directory");

    const auto text = Raised(std::string("boom"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->Text(), "boom");

    const auto code = Raised(std::make_error_code(std::errc::address_in_use));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->Text(), std::make_error_code(std::errc::address_in_use).message());
}

TEST(PanicIf, TwoValuesRaiseThePayloadWhenTheFlagIsTrue) {
    EXPECT_FALSE(Raised(false, std::string("payload")));

    const auto payload = Raised(true, 7);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->Text(), "7");
    EXPECT_EQ(std::any_cast<int>(payload->Value()), 7);

    const auto record = Raised(true, Point{1, 2});
    ASSERT_TRUE(record);
    EXPECT_EQ(std::any_cast<Point>(record->Value()).y, 2);
}

TEST(PanicIf, ANonBoolFlagIsItselfAFailure) {
    // The int 1 is not taken for true, and the false behind it does not prevent the failure.
    for (const auto& failure : {Raised(std::string("yes"), 1), Raised(1, false)}) {
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->Text().find("not bool"), std::string::npos) << failure->Text();
    }
}

TEST(PanicIf, OtherCountsOfValuesRaiseTheirCount) {
    const auto none = Raised();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Text(), "invalid PanicIf variable numbers(1,2): 0");
    const auto three = Raised(1, 2, 3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->Text(), "invalid PanicIf variable numbers(1,2): 3");
}

TEST(Failure, CarriesATraceOfTheRaise) {
    const auto failure = Raised(std::string("boom"));
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->Trace().find("#0"), std::string::npos);
}

}  // namespace
