// Typed reading of JSON values with the path of every fault.
#include "json/json_reader.h"

#include <charconv>
#include <cmath>

namespace tarnix::json {

namespace {

std::string defaultIndexName(const Path&, size_t index) { return "item " + std::to_string(index + 1); }

// The shortest text that reads back as the same double, so 1.5 gives "1.5"; it needs far fewer
// than 64 characters, so the error code is not looked at.
std::string numberText(double d) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, end);
}

// Whole doubles from -2^63 up to (not including) 2^63 convert to int64_t exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

// With the default names, the path "printers", 1, "resolution" gives "printers, item 2,
// resolution".
std::string renderPath(const Path& path, const IndexNamer& namer) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) out += ", ";
        if (const auto* key = std::get_if<std::string>(&path[i])) {
            out += *key;
        } else {
            // The namer gets the steps above the position, so that it can name an item by the
            // array it lies in.
            const Path before(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i));
            const size_t index = std::get<size_t>(path[i]);
            out += namer ? namer(before, index) : defaultIndexName(before, index);
        }
    }
    return out;
}

std::string DecodeError::message(Kind kind, const Path& path, const std::string& detail, const IndexNamer& namer) {
    std::string where = renderPath(path, namer);
    // An empty path means the value the reading began with, which has no key or position to name.
    if (where.empty()) where = "the value";
    switch (kind) {
    case Kind::wrongType: return where + " has the wrong type";
    case Kind::missing: return where + " is missing";
    case Kind::invalidValue: break;
    }
    return where + ": " + detail;
}

// The base class is initialized before the members, so the message is built from `path` and
// `detail` before they are moved from.
DecodeError::DecodeError(Kind kind, Path path, std::string detail)
    : Error(message(kind, path, detail, {})), kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

std::string DecodeError::describe(const IndexNamer& namer) const { return message(kind_, path_, detail_, namer); }

// The path is copied and then extended, so this reader stays as it was and can give further
// children.
Reader Reader::child(PathComponent step, const Value& value) const {
    Path path = path_;
    path.push_back(std::move(step));
    return Reader(value, std::move(path));
}

void Reader::failWrongType() const { throw DecodeError(DecodeError::Kind::wrongType, path_); }

void Reader::fail(std::string detail) const {
    throw DecodeError(DecodeError::Kind::invalidValue, path_, std::move(detail));
}

// Unlike `operator[]` and `optional`, this answers false for a value that is not an object instead
// of throwing.
bool Reader::has(std::string_view key) const {
    if (!value_->is_object()) return false;
    const auto found = value_->find(key);
    return found != value_->end() && !found->is_null();
}

Reader Reader::operator[](std::string_view key) const {
    if (!value_->is_object()) failWrongType();
    const auto found = value_->find(key);
    if (found == value_->end()) {
        // No value exists to make a child reader from, so the path down to the absent key is put
        // together here.
        Path path = path_;
        path.emplace_back(std::string(key));
        throw DecodeError(DecodeError::Kind::missing, std::move(path));
    }
    Reader member = child(std::string(key), *found);
    // The failure is raised on the member, not on this reader, so that the path ends with the key
    // whose value is null.
    if (found->is_null()) member.failWrongType();
    return member;
}

std::optional<Reader> Reader::optional(std::string_view key) const {
    if (!value_->is_object()) failWrongType();
    const auto found = value_->find(key);
    if (found == value_->end() || found->is_null()) return std::nullopt;
    return child(std::string(key), *found);
}

std::vector<Reader> Reader::elements() const {
    if (!value_->is_array()) failWrongType();
    std::vector<Reader> out;
    out.reserve(value_->size());
    size_t index = 0;
    for (const auto& element : *value_) out.push_back(child(index++, element));
    return out;
}

std::vector<std::pair<std::string, Reader>> Reader::members() const {
    if (!value_->is_object()) failWrongType();
    std::vector<std::pair<std::string, Reader>> out;
    out.reserve(value_->size());
    // The members come in the order of the Value's own map, sorted by key.
    for (const auto& [key, member] : value_->items()) out.emplace_back(key, child(key, member));
    return out;
}

std::string Reader::string() const {
    if (!value_->is_string()) failWrongType();
    return value_->get<std::string>();
}

bool Reader::boolean() const {
    if (!value_->is_boolean()) failWrongType();
    return value_->get<bool>();
}

// Brings the three ways a Value stores a number to one int64_t, then checks the caller's range
// once. A fraction or a number beyond int64_t fails before that, whatever the range.
int64_t Reader::integerIn(int64_t low, int64_t high) const {
    int64_t whole = 0;
    switch (value_->type()) {
    case Value::value_t::number_integer:
        whole = value_->get<int64_t>();
        break;
    case Value::value_t::number_unsigned: {
        const uint64_t u = value_->get<uint64_t>();
        // The parser stores whole numbers without a minus sign as unsigned, so a plain 5 comes
        // this way too. The comparison is made unsigned, before a cast that could turn a large
        // value negative.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(std::to_string(u) + " is out of range");
        whole = static_cast<int64_t>(u);
        break;
    }
    case Value::value_t::number_float: {
        const double d = value_->get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) fail(numberText(d) + " is not a whole number");
        // This must come before the cast, which is undefined for a double outside int64_t. The
        // upper bound is excluded because 2^63 is itself a double but one more than the largest
        // int64_t.
        if (d < -kTwoTo63 || d >= kTwoTo63) fail(numberText(d) + " is out of range");
        whole = static_cast<int64_t>(d);
        break;
    }
    default:
        failWrongType();
    }
    // Read as an 8-bit unsigned type, for example, 300 arrives with the range 0 to 255 and fails
    // here.
    if (whole < low || whole > high) fail(std::to_string(whole) + " is out of range");
    return whole;
}

uint64_t Reader::unsignedInteger() const {
    // Taken directly, since values from 2^63 up fit uint64_t but would fail in `integerIn`. The
    // other forms go through it: 3.0 gives 3, and -1 is out of range.
    if (value_->is_number_unsigned()) return value_->get<uint64_t>();
    const int64_t whole = integerIn(0, std::numeric_limits<int64_t>::max());
    return static_cast<uint64_t>(whole);
}

double Reader::number() const {
    if (!value_->is_number()) failWrongType();
    // Whole numbers are accepted too; beyond 2^53 they may be rounded to the nearest double.
    const double d = value_->get<double>();
    if (!std::isfinite(d)) fail("the number is too large");
    return d;
}

}  // namespace tarnix::json
