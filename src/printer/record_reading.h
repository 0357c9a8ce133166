// Reading the printer's own records (job-log lines, spool sidecars, held jobs): the record's object, typed values
// out of it, where a value of the wrong type refuses the whole record, and a record's file read whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace tarnix {

// The JSON object a record's text holds; absent when the text is no JSON or holds anything but an object.
std::optional<json::Value> parseRecordObject(std::string_view text);

// A JSON string; absent for a value of any other type.
std::optional<std::string> readJSONString(const json::Value& value);

// A JSON integer that fits Int; absent for a value of another type (a number with a fraction or exponent
// included) or out of Int's range.
template <class Int>
std::optional<Int> readJSONInteger(const json::Value& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return std::nullopt;
        return static_cast<Int>(v);
    }
    return std::nullopt;
}

// Reads the required key `key` of `object` with `read` (one of the readers above): false when the key is missing
// or `read` refuses its value, and `into` is then left as it was.
template <class T, class Read>
bool readRequired(const json::Value& object, const char* key, T& into, Read read) {
    auto found = object.find(key);
    if (found == object.end()) return false;
    auto value = read(*found);
    if (!value) return false;
    into = std::move(*value);
    return true;
}

// Reads an optional key: missing or null leaves it absent; a value `read` refuses fails the whole record.
template <class T, class Read>
bool readOptional(const json::Value& object, const char* key, std::optional<T>& into, Read read) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    std::optional<T> value = read(*found);
    if (!value) return false;
    into = std::move(value);
    return true;
}

// The whole contents of a record's file, and its permission bits into `mode` when given; absent when the file
// cannot be opened or read.
std::optional<std::string> readRecordFile(const std::filesystem::path& path, mode_t* mode = nullptr);

}  // namespace tarnix
