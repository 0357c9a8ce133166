// Strict, typed reading of JSON values that keeps where a fault lies. A record's decoder walks its object with a
// `Reader`; the first value of the wrong type, missing key or unreadable value ends it with a `DecodeError` that
// names the path down to that value, which each caller renders in its own words ("printers, printer 2,
// resolution has the wrong type" for the settings file).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace tarnix::json {

// One step down a document: an object's key, or a position in an array counted from 0.
using PathComponent = std::variant<std::string, size_t>;
using Path = std::vector<PathComponent>;

// Renders one array position for a message; the default gives "item N" with N counted from 1.
using IndexNamer = std::function<std::string(const Path& before, size_t index)>;

// The components joined with ", ": keys by their name, positions as `namer` says.
std::string renderPath(const Path& path, const IndexNamer& namer = {});

// A value that does not fit the record being read.
class DecodeError : public Error {
public:
    enum class Kind {
        wrongType,     // a value of the wrong JSON type, or null where a value is required
        missing,       // a required key is not there; the path ends with that key
        invalidValue,  // the JSON type fits but the value cannot be read (out of range, not an allowed text)
    };

    DecodeError(Kind kind, Path path, std::string detail = {});

    Kind kind() const { return kind_; }
    const Path& path() const { return path_; }
    // For invalidValue: what is wrong with the value, one line ("1.5 is not a whole number").
    const std::string& detail() const { return detail_; }

    // The message in one of three forms: PATH + " has the wrong type", PATH + " is missing", PATH + ": " +
    // detail. The text of what() is this with the default index names.
    std::string describe(const IndexNamer& namer = {}) const;

private:
    static std::string message(Kind kind, const Path& path, const std::string& detail, const IndexNamer& namer);

    Kind kind_;
    Path path_;
    std::string detail_;
};

class Reader;

// A record type T reads itself from JSON when it has `static T fromJSON(const json::Reader&)`.
template <class T>
concept ReadableRecord = requires(const Reader& reader) {
    { T::fromJSON(reader) } -> std::same_as<T>;
};

// A view of one value of a document and its path. Cheap to copy; the document must outlive it.
class Reader {
public:
    explicit Reader(const Value& value, Path path = {}) : value_(&value), path_(std::move(path)) {}

    const Value& value() const { return *value_; }
    const Path& path() const { return path_; }

    // Whether this is an object that holds `key` with a value other than null.
    bool has(std::string_view key) const;

    // The member `key` of this object: wrongType when this is not an object or the member is null, missing
    // when there is no such key.
    Reader operator[](std::string_view key) const;
    // The member `key`, absent when the key is missing or its value is null; wrongType when this is not an
    // object.
    std::optional<Reader> optional(std::string_view key) const;

    // The elements of this array, each with its position on the path; wrongType for anything else.
    std::vector<Reader> elements() const;
    // The members of this object in document order, each with its key on the path; wrongType otherwise.
    std::vector<std::pair<std::string, Reader>> members() const;

    // This value as T: std::string, bool, any integer type (whole numbers only, within T's range; 3.0 reads as
    // 3), double, std::vector<U>, std::map<std::string, U>, or a ReadableRecord.
    template <class T>
    T as() const;

    // Shorthands for a member: required, and absent when missing or null.
    template <class T>
    T get(std::string_view key) const {
        return (*this)[key].template as<T>();
    }
    template <class T>
    std::optional<T> getOptional(std::string_view key) const {
        const auto member = optional(key);
        if (!member) return std::nullopt;
        return member->template as<T>();
    }

    [[noreturn]] void failWrongType() const;
    // Fails with invalidValue at this value's path.
    [[noreturn]] void fail(std::string detail) const;

    std::string string() const;
    bool boolean() const;
    int64_t integer() const { return integerIn(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()); }
    // A whole number from `low` to `high`; invalidValue outside that range or when fractional.
    int64_t integerIn(int64_t low, int64_t high) const;
    uint64_t unsignedInteger() const;
    double number() const;

private:
    Reader child(PathComponent step, const Value& value) const;

    const Value* value_;
    Path path_;
};

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U>
struct IsStringMap<std::map<std::string, U>> : std::true_type {};

template <class T>
T Reader::as() const {
    if constexpr (ReadableRecord<T>) {
        return T::fromJSON(*this);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return string();
    } else if constexpr (std::is_same_v<T, bool>) {
        return boolean();
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return unsignedInteger();
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(integerIn(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(number());
    } else if constexpr (IsVector<T>::value) {
        T out;
        for (const auto& element : elements()) out.push_back(element.template as<typename T::value_type>());
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        T out;
        for (const auto& [key, member] : members()) out[key] = member.template as<typename T::mapped_type>();
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this type");
    }
}

// Writing records. A record type T writes itself when it has `json::Value toJSON() const`.
template <class T>
concept WritableRecord = requires(const T& record) {
    { record.toJSON() } -> std::same_as<Value>;
};

template <class T>
Value toValue(const T& value) {
    if constexpr (WritableRecord<T>) {
        return value.toJSON();
    } else if constexpr (IsVector<T>::value) {
        Value out = Value::array();
        for (const auto& element : value) out.push_back(toValue(element));
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        Value out = Value::object();
        for (const auto& [key, member] : value) out[key] = toValue(member);
        return out;
    } else {
        return Value(value);
    }
}

// Sets `object[key]` when `value` is present; an absent field is left out, never written as null.
template <class T>
void putOptional(Value& object, const std::string& key, const std::optional<T>& value) {
    if (value) object[key] = toValue(*value);
}

}  // namespace tarnix::json
