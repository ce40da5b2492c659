#pragma once
// PanicIf: the one way our code raises a failure from a value.
//   PanicIf(error)         raises when the error value is set;
//   PanicIf(text)          raises a non-empty text;
//   PanicIf(anything else) returns;
//   PanicIf(flag, payload) raises payload when flag, a bool, is true; a first
//                          value that is not a bool is itself a failure;
//   any other count        raises "invalid PanicIf variable numbers(1,2): N".
// "A value of any type" is a template parameter; the raised Failure keeps the
// value in a std::any beside its text.
#include <any>
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "app/util/error.hpp"
#include "app/util/failure.hpp"

namespace util {
namespace panic_detail {

template <class T>
concept ErrorValue = std::convertible_to<const T&, const Error&> ||
    std::convertible_to<const T&, const std::error_code&> || std::convertible_to<const T&, const std::exception&>;

template <class T>
concept TextValue =
    !ErrorValue<T> && !std::same_as<T, std::nullptr_t> && std::convertible_to<const T&, std::string_view>;

std::string TypeName(const std::type_info& type);

template <class T>
std::string TextOf(const T& value) {
    if constexpr (std::convertible_to<const T&, const Error&>) {
        return static_cast<const Error&>(value).Text();
    } else if constexpr (std::convertible_to<const T&, const std::error_code&>) {
        return static_cast<const std::error_code&>(value).message();
    } else if constexpr (std::convertible_to<const T&, const std::exception&>) {
        return static_cast<const std::exception&>(value).what();
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
        return std::string{std::string_view{value}};
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", value);
    } else {
        return fmt::format("value of type {}", TypeName(typeid(T)));
    }
}

template <class T>
std::any Keep(const T& value) {
    if constexpr (std::is_copy_constructible_v<T> && !std::is_array_v<T>) {
        return std::any{value};
    } else {
        return {};
    }
}

}  // namespace panic_detail

template <class T>
void PanicIf(const T& value) {
    using panic_detail::ErrorValue;
    using panic_detail::TextValue;
    if constexpr (ErrorValue<T>) {
        if constexpr (std::convertible_to<const T&, const Error&>) {
            if (!static_cast<const Error&>(value)) return;
        } else if constexpr (std::convertible_to<const T&, const std::error_code&>) {
            if (!static_cast<const std::error_code&>(value)) return;
        }
        throw Failure(panic_detail::TextOf(value), panic_detail::Keep(value));
    } else if constexpr (TextValue<T>) {
        if constexpr (std::is_pointer_v<T>) {
            if (value == nullptr) return;
        }
        const std::string_view text{value};
        if (!text.empty()) throw Failure(std::string{text}, std::any{std::string{text}});
    }
    // Any other value, absent ones included, raises nothing.
}

template <class Flag, class Payload>
void PanicIf(const Flag& flag, const Payload& payload) {
    if constexpr (std::same_as<Flag, bool>) {
        if (flag) throw Failure(panic_detail::TextOf(payload), panic_detail::Keep(payload));
    } else {
        throw Failure(
            fmt::format("interface conversion: interface {{}} is {}, not bool", panic_detail::TypeName(typeid(Flag))));
    }
}

template <class... Values>
    requires(sizeof...(Values) != 1 && sizeof...(Values) != 2)
void PanicIf(const Values&...) {
    throw Failure(fmt::format("invalid PanicIf variable numbers(1,2): {}", sizeof...(Values)));
}

}  // namespace util
