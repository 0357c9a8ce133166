// One shape for the small closed vocabularies (the IPP code tables, a folder's save format): a value class around
// a scoped enumeration whose cases and their texts are listed once, in one table.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarnix {

// One row of a vocabulary's table: the case and the text that names it.
template <class Enum>
struct NamedCase {
    Enum value;
    std::string_view text;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, which builds the fuzzers).
template <class Enum>
NamedCase(Enum, std::string_view) -> NamedCase<Enum>;

// Marks the vocabularies, so that one std::hash serves them all.
struct NamedEnumTag {};

// Derived lists every case, in table order, in `static constexpr std::array kCases` of NamedCase<Enum>, and
// brings the cases in as members with `using enum`. Raw is what rawValue() and fromRaw() speak: the
// enumeration's number (the default), or std::string_view for a vocabulary stored as its text. There is no
// default constructor: every variable names its case.
template <class Derived, class Enum, class Raw = std::underlying_type_t<Enum>>
class NamedEnum : public NamedEnumTag {
public:
    using Value = Enum;

    constexpr NamedEnum(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // The case whose raw value is `raw`; absent for anything outside the table.
    static std::optional<Derived> fromRaw(Raw raw) {
        for (const NamedCase<Enum>& row : Derived::kCases) {
            if (rawOf(row) == raw) return Derived(row.value);
        }
        return std::nullopt;
    }

    constexpr Raw rawValue() const {
        if constexpr (kRawIsText) {
            return text();
        } else {
            return static_cast<Raw>(value_);
        }
    }

    // Every case in table order.
    static const auto& allCases() {
        static const auto cases = []<size_t... I>(std::index_sequence<I...>) {
            return std::array<Derived, sizeof...(I)>{Derived(Derived::kCases[I].value)...};
        }(std::make_index_sequence<Derived::kCases.size()>());
        return cases;
    }

    // Logs and test failures print the case's text.
    friend std::ostream& operator<<(std::ostream& out, Derived v) {
        return out << static_cast<const NamedEnum&>(v).text();
    }

protected:
    // The case's text from the table; empty for a value outside it.
    constexpr std::string_view text() const {
        for (const NamedCase<Enum>& row : Derived::kCases) {
            if (row.value == value_) return row.text;
        }
        return {};
    }

private:
    static constexpr bool kRawIsText = std::is_same_v<Raw, std::string_view>;

    static constexpr Raw rawOf(const NamedCase<Enum>& row) {
        if constexpr (kRawIsText) {
            return row.text;
        } else {
            return static_cast<Raw>(row.value);
        }
    }

    Value value_;
};

}  // namespace tarnix

// Hash-map keys.
template <class T>
    requires std::is_base_of_v<tarnix::NamedEnumTag, T>
struct std::hash<T> {
    size_t operator()(T v) const noexcept { return std::hash<typename T::Value>()(v); }
};
