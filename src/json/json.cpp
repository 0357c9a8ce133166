// Reading and writing JSON text.
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "common/utf8.h"

namespace tarnix::json {

namespace {

struct TooDeep {};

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

    void string(const std::string& raw) {
        const std::string text = decodeUTF8Lossy(raw);
        out_ += '"';
        for (const char c : text) {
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
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out_ += "\\u00";
                    out_ += kHex[(c >> 4) & 0xF];
                    out_ += kHex[c & 0xF];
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
    const Value::parser_callback_t limitDepth = [](int depth, Value::parse_event_t event, Value&) {
        if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
            static_cast<size_t>(depth) >= kMaxDepth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        return Value::parse(text, limitDepth);
    } catch (const TooDeep&) {
        throw SyntaxError("nested deeper than " + std::to_string(kMaxDepth) + " levels");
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
