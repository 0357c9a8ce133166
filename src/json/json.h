// The one JSON layer of the service: reading text into values with a depth limit, and writing values in the
// styles our files and messages use (pretty or one line, "/" escaped or not). Every record written to disk or to
// the control socket goes through `write`, so the layout of all of them is decided here.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnix::json {

// A JSON value. Objects hold their members sorted by key, in ascending order of the keys' bytes, which for
// UTF-8 is Unicode code-point order; so every object is written with sorted keys, and two objects are equal
// whatever order their members were read or added in.
using Value = nlohmann::json;

// Nesting deeper than this is refused when reading and when writing: the reader and the writer of nested
// values recurse, and no file or message of ours nests more than a handful of levels.
inline constexpr size_t kMaxDepth = 256;

// The text is not JSON. The message is one line describing where and why, without any prefix.
class SyntaxError : public Error {
public:
    using Error::Error;
};

// A value that JSON cannot hold (a number that is not finite) or that nests too deeply.
class WriteError : public Error {
public:
    using Error::Error;
};

// Reads one JSON value of any kind, scalars at the top included. Throws SyntaxError. Text in strings must be
// valid UTF-8 (the parser refuses anything else). A NUL byte anywhere is refused, never taken for the end of
// the text. The work is linear in the length of the text.
Value parse(std::string_view text);

// Reads a JSON document: like `parse`, but the top level must be an object or an array, as in every file and
// message we read.
Value parseDocument(std::string_view text);

// How a value is laid out.
struct Style {
    // Objects and arrays spread over lines, two blanks per level, " : " between a key and its value; empty
    // ones stay "{}" and "[]". Otherwise compact: no blank and no line break anywhere.
    bool pretty = false;
    // "/" inside strings written as "\/".
    bool escapedSlashes = false;
};

// The settings file, the status file, the outbox's records and the support report: pretty, "/" plain.
inline constexpr Style kFileStyle{.pretty = true, .escapedSlashes = false};
// Control messages, one per line: compact, "/" plain.
inline constexpr Style kLineStyle{.pretty = false, .escapedSlashes = false};
// The diagnostic report: pretty, every "/" escaped.
inline constexpr Style kEscapedFileStyle{.pretty = true, .escapedSlashes = true};
// The combining destination's sidecars: compact, every "/" escaped.
inline constexpr Style kEscapedLineStyle{.pretty = false, .escapedSlashes = true};

// Writes `value` in `style`, without a final line break. Text that is not valid UTF-8 (in strings or keys) is
// written with U+FFFD in place of each bad sequence, so that writing never fails on text. Every control
// character in a string (C0, DEL and C1) is written as "\u00XX", so the text holds none raw. Throws WriteError for
// a number that is not finite or nesting deeper than kMaxDepth.
std::string write(const Value& value, Style style = kLineStyle);

}  // namespace tarnix::json
