// Checked arithmetic for sizes that come from outside: every result is absent on overflow.
// Header-only so that libraries that link nothing of ours (conversion) can use it too.
#pragma once

#include <concepts>
#include <optional>

namespace tarnix::checked {

template <std::integral T>
std::optional<T> add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

template <std::integral T>
std::optional<T> sub(T a, T b) {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}

template <std::integral T>
std::optional<T> mul(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The product of all factors, absent on overflow.
template <std::integral T, std::integral... Rest>
std::optional<T> mul(T a, T b, Rest... rest) {
    auto first = mul<T>(a, b);
    if (!first) return std::nullopt;
    return mul<T>(*first, static_cast<T>(rest)...);
}

// Converts between integer types, absent when the value does not fit.
template <std::integral To, std::integral From>
std::optional<To> cast(From v) {
    To r;
    if (__builtin_add_overflow(v, 0, &r)) return std::nullopt;
    return r;
}

}  // namespace tarnix::checked
