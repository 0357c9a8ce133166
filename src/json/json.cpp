// Reading and writing JSON text.
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "common/utf8.h"

namespace tarnix::json {

namespace {

// One linear pass before the parser, for what it does not refuse on its own: nlohmann's lexer takes a NUL
// byte for the end of the text, so whatever follows one would be dropped without a word, and its depth limit
// exists only through the callback parser, whose cost grows with the square of an array's elements. Brackets
// inside strings do not count; the parser checks everything else about the structure.
void checkBeforeParsing(std::string_view text) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') {
            throw SyntaxError("a NUL byte at offset " + std::to_string(i) +
                              (inString ? " inside a string" : ", which no JSON text holds"));
        }
        if (inString) {
            if (c == '\\') {
                // The escaped character cannot end the string; a NUL there is still refused.
                if (i + 1 < text.size() && text[i + 1] != '\0') ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > kMaxDepth) throw SyntaxError("nested deeper than " + std::to_string(kMaxDepth) + " levels");
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
}

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the rest is the description we show.
std::string describeParseFailure(const std::string& what) {
    std::string_view text = what;
    if (text.starts_with("[json.exception.")) {
        const size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    // The parser quotes the bytes it last read, which may be anything the input held.
    std::string line = decodeUTF8Lossy(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    return line;
}

class Writer {
public:
    explicit Writer(Style style) : style_(style) {}

    std::string finish() { return std::move(out_); }

    void value(const Value& v, size_t depth) {
        if (depth > kMaxDepth) throw WriteError("a value nests deeper than " + std::to_string(kMaxDepth) + " levels");
        switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out_ += "null";
            break;
        case Value::value_t::boolean:
            out_ += v.get<bool>() ? "true" : "false";
            break;
        case Value::value_t::number_integer:
            out_ += std::to_string(v.get<int64_t>());
            break;
        case Value::value_t::number_unsigned:
            out_ += std::to_string(v.get<uint64_t>());
            break;
        case Value::value_t::number_float:
            number(v.get<double>());
            break;
        case Value::value_t::string:
            string(v.get_ref<const std::string&>());
            break;
        case Value::value_t::binary:
            throw WriteError("binary data has no JSON form");
        case Value::value_t::array:
            array(v, depth);
            break;
        case Value::value_t::object:
            object(v, depth);
            break;
        }
    }

private:
    void number(double d) {
        if (!std::isfinite(d)) throw WriteError("the number " + std::to_string(d) + " has no JSON form");
        // Shortest text that reads back as the same double; whole numbers come out without ".0".
        char buffer[64];
        const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, d);
        out_.append(buffer, end);
    }

    void hexEscape(unsigned char c) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += "\\u00";
        out_ += kHex[(c >> 4) & 0xF];
        out_ += kHex[c & 0xF];
    }

    // Besides what JSON requires, DEL and the C1 controls (U+0080 to U+009F) are written as escapes too: the
    // text is then free of every control character, and a terminal or a line-based reader that is shown it
    // raw obeys nothing a phone put into a job name.
    void string(const std::string& raw) {
        const std::string text = decodeUTF8Lossy(raw);
        out_ += '"';
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < text.size() &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // After the repair above, 0xC2 always leads a whole two-byte sequence.
                hexEscape(static_cast<unsigned char>(text[++i]));
                continue;
            }
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '/':
                out_ += style_.escapedSlashes ? "\\/" : "/";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    hexEscape(static_cast<unsigned char>(c));
                } else {
                    out_ += c;
                }
            }
        }
        out_ += '"';
    }

    void newline(size_t depth) {
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }

    void array(const Value& v, size_t depth) {
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : v) {
            if (!first) out_ += ',';
            first = false;
            if (style_.pretty) newline(depth + 1);
            value(element, depth + 1);
        }
        if (style_.pretty) newline(depth);
        out_ += ']';
    }

    void object(const Value& v, size_t depth) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        // The members come in the order of the object's map: std::string compares bytes as unsigned char, so
        // UTF-8 keys are in code-point order.
        for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
            if (!first) out_ += ',';
            first = false;
            if (style_.pretty) newline(depth + 1);
            string(key);
            out_ += style_.pretty ? " : " : ":";
            value(member, depth + 1);
        }
        if (style_.pretty) newline(depth);
        out_ += '}';
    }

    Style style_;
    std::string out_;
};

}  // namespace

Value parse(std::string_view text) {
    checkBeforeParsing(text);
    try {
        return Value::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw SyntaxError(describeParseFailure(e.what()));
    }
}

Value parseDocument(std::string_view text) {
    Value value = parse(text);
    if (!value.is_object() && !value.is_array()) throw SyntaxError("the text holds no object or array");
    return value;
}

std::string write(const Value& value, Style style) {
    Writer writer(style);
    writer.value(value, 0);
    return writer.finish();
}

}  // namespace tarnix::json
