#pragma once
// A value, or the Error that kept it from being made: what an operation whose
// failure its caller handles returns. A Result is always exactly one of the
// two; asking a failed Result for its value is a programming error.
#include <cassert>
#include <utility>
#include <variant>

#include "app/util/error.hpp"

namespace util {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}           // NOLINT: implicit by design
    Result(util::Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT
        assert(static_cast<bool>(std::get<1>(state_)) && "a Result's error must say what failed");
    }

    bool Ok() const { return state_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value() & { return std::get<0>(state_); }
    const T& Value() const& { return std::get<0>(state_); }
    T&& Value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return Value(); }
    const T& operator*() const& { return Value(); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }

    // The failure; an empty Error when there is a value.
    util::Error Error() const { return Ok() ? util::Error() : std::get<1>(state_); }

private:
    std::variant<T, util::Error> state_;
};

}  // namespace util
