#include "conversion/pdf_parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "conversion/pdf_file.h"

namespace tarnix {

namespace {

bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }

int hexValue(uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// Reads a decimal floating-point number the C library way, in the "C" locale's form; 0.0 when it fails.
double parseReal(const std::string& token) {
    if (token.empty()) return 0.0;
    const char* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    if (end == begin || *end != '\0') return 0.0;
    return v;
}

}  // namespace

bool PDFParser::isWhitespace(uint8_t b) {
    return b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool PDFParser::isDelimiter(uint8_t b) {
    switch (b) {
        case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
            return true;
        default:
            return false;
    }
}

bool PDFParser::isDelimiterOrSpace(uint8_t b) { return isWhitespace(b) || isDelimiter(b); }

void PDFParser::skipSpace() {
    if (position < 0) position = 0;
    const int64_t size = static_cast<int64_t>(bytes.size());
    while (position < size) {
        uint8_t b = at(position);
        if (isWhitespace(b)) {
            ++position;
        } else if (b == '%') {
            while (position < size && at(position) != '\r' && at(position) != '\n') ++position;
        } else {
            return;
        }
    }
}

bool PDFParser::matches(std::string_view text) const {
    if (position < 0) return false;
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (position > size || size - position < static_cast<int64_t>(text.size())) return false;
    return std::memcmp(bytes.data() + position, text.data(), text.size()) == 0;
}

PDFObject PDFParser::parseValue(PDFFile* file, int depth) {
    if (depth > kMaxDepth) throw PDFError::malformed("nested too deeply");
    skipSpace();
    if (atEnd()) throw PDFError::malformed("unexpected end");
    const int64_t size = static_cast<int64_t>(bytes.size());
    uint8_t b = at(position);
    switch (b) {
        case '(':
            return PDFObject::string(parseLiteralString());
        case '/':
            return PDFObject::name(parseName());
        case '<':
            if (position + 1 < size && at(position + 1) == '<') return parseDictionary(file, depth);
            return PDFObject::string(parseHexString());
        case '[':
            return parseArray(file, depth);
        case ')': case '>': case ']': case '{': case '}':
            ++position;
            return PDFObject::keyword(std::string(1, static_cast<char>(b)));
        default:
            break;
    }
    if (b == '+' || b == '-' || b == '.' || isDigit(b)) {
        PDFObject first = parseNumber();
        auto n = first.kind() == PDFObject::Kind::integer ? first.intValue() : std::nullopt;
        if (!n || *n < 0) return first;
        const int64_t afterFirst = position;
        skipSpace();
        if (!atEnd() && isDigit(at(position))) {
            PDFObject second = parseNumber();
            if (second.kind() == PDFObject::Kind::integer) {
                skipSpace();
                if (!atEnd() && at(position) == 'R' &&
                    (position + 1 >= size || isDelimiterOrSpace(at(position + 1)))) {
                    ++position;
                    return PDFObject::ref(*n, *second.intValue());
                }
            }
        }
        position = afterFirst;
        return first;
    }
    return parseToken();
}

PDFObject PDFParser::parseToken() {
    const int64_t size = static_cast<int64_t>(bytes.size());
    const int64_t start = position;
    while (position < size && !isDelimiterOrSpace(at(position))) ++position;
    std::string token = decodeUTF8Lossy(bytes.data() + start, static_cast<size_t>(position - start));
    if (token == "true") return PDFObject::boolean(true);
    if (token == "false") return PDFObject::boolean(false);
    if (token == "null") return PDFObject::null();
    return PDFObject::keyword(std::move(token));
}

PDFObject PDFParser::parseArray(PDFFile* file, int depth) {
    ++position;  // "["
    PDFObject::Array items;
    for (;;) {
        skipSpace();
        if (atEnd()) throw PDFError::malformed("unterminated array");
        if (at(position) == ']') {
            ++position;
            return PDFObject::array(std::move(items));
        }
        items.push_back(parseValue(file, depth + 1));
    }
}

PDFObject PDFParser::parseDictionary(PDFFile* file, int depth) {
    position += 2;  // "<<"
    const int64_t size = static_cast<int64_t>(bytes.size());
    PDFObject::Dict entries;
    for (;;) {
        skipSpace();
        if (atEnd()) throw PDFError::malformed("unterminated dictionary");
        uint8_t b = at(position);
        if (b == '/') {
            std::string key = parseName();
            entries.insert_or_assign(std::move(key), parseValue(file, depth + 1));
        } else if (b == '>') {
            position = position + 2 <= size ? position + 2 : size;
            return PDFObject::dict(std::move(entries));
        } else {
            parseValue(file, depth + 1);  // a stray value where a key belongs
        }
    }
}

PDFObject PDFParser::parseNumber() {
    const int64_t size = static_cast<int64_t>(bytes.size());
    std::string token;
    if (!atEnd() && (at(position) == '+' || at(position) == '-')) {
        token.push_back(static_cast<char>(at(position)));
        ++position;
    }
    bool hasDot = false;
    bool hasDigit = false;
    while (position >= 0 && position < size && (isDigit(at(position)) || at(position) == '.')) {
        if (at(position) == '.') hasDot = true;
        else hasDigit = true;
        token.push_back(static_cast<char>(at(position)));
        ++position;
    }
    if (!hasDot && hasDigit) {
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(token.c_str(), &end, 10);
        if (errno == 0 && end != nullptr && *end == '\0') return PDFObject::integer(static_cast<int64_t>(v));
    }
    // Several dots or a bare sign are no number at all; strtod then fails and gives 0.0.
    return PDFObject::real(parseReal(token));
}

std::string PDFParser::parseName() {
    const int64_t size = static_cast<int64_t>(bytes.size());
    ++position;  // "/"
    std::string raw;
    while (position >= 0 && position < size && !isDelimiterOrSpace(at(position))) {
        uint8_t b = at(position);
        if (b == '#' && position + 2 < size) {
            int hi = hexValue(at(position + 1));
            int lo = hexValue(at(position + 2));
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                position += 3;
                continue;
            }
        }
        raw.push_back(static_cast<char>(b));
        ++position;
    }
    // A name is a run of bytes, not text: two fonts /F#E9 and /F#E8 are two names, and they must be written
    // back as the same bytes, so nothing is decoded here.
    return raw;
}

Bytes PDFParser::parseLiteralString() {
    const int64_t size = static_cast<int64_t>(bytes.size());
    ++position;  // "("
    Bytes out;
    int level = 1;
    while (position >= 0 && position < size) {
        uint8_t b = at(position++);
        if (b == '\\') {
            if (position >= size) break;
            uint8_t e = at(position++);
            switch (e) {
                case '\n':
                    break;
                case '\r':
                    if (position < size && at(position) == '\n') ++position;
                    break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'b': out.push_back(0x08); break;
                case 'f': out.push_back(0x0C); break;
                default:
                    if (e >= '0' && e <= '7') {
                        int value = e - '0';
                        for (int k = 0; k < 2 && position < size && at(position) >= '0' && at(position) <= '7'; ++k) {
                            value = value * 8 + (at(position) - '0');
                            ++position;
                        }
                        out.push_back(static_cast<uint8_t>(value & 0xFF));
                    } else {
                        out.push_back(e);
                    }
            }
        } else if (b == '(') {
            ++level;
            out.push_back(b);
        } else if (b == ')') {
            if (level == 1) return out;
            --level;
            out.push_back(b);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

Bytes PDFParser::parseHexString() {
    const int64_t size = static_cast<int64_t>(bytes.size());
    ++position;  // "<"
    Bytes out;
    int pending = -1;
    while (position >= 0 && position < size) {
        uint8_t b = at(position++);
        if (b == '>') break;
        int v = hexValue(b);
        if (v < 0) continue;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    if (pending >= 0) out.push_back(static_cast<uint8_t>(pending * 16));
    return out;
}

PDFObject PDFParser::parseObject(PDFFile* file, bool scanning) {
    PDFObject value = parseValue(file, 0);
    const PDFObject::Dict* dict = value.kind() == PDFObject::Kind::dict ? value.dict() : nullptr;
    if (dict == nullptr) return value;
    const int64_t p0 = position;
    skipSpace();
    if (!matches("stream")) {
        position = p0;
        return value;
    }
    const int64_t size = static_cast<int64_t>(bytes.size());
    int64_t start = position + 6;
    if (start < size && at(start) == '\r') ++start;
    if (start < size && at(start) == '\n') ++start;

    std::optional<int64_t> length;
    if (auto it = dict->find("Length"); it != dict->end()) {
        const PDFObject& l = it->second;
        if (l.kind() == PDFObject::Kind::integer) {
            if (*l.intValue() >= 0) length = l.intValue();
        } else if (l.kind() == PDFObject::Kind::ref && file != nullptr && !scanning) {
            std::optional<PDFObject> current = l;
            for (int step = 0; step < PDFFile::kMaxLookups && current && current->kind() == PDFObject::Kind::ref;
                 ++step) {
                current = file->object(current->ref()->number);
            }
            if (current && current->kind() != PDFObject::Kind::ref) {
                if (auto v = current->intValue(); v && *v >= 0) length = v;
            }
        }
    }
    if (length && *length <= size - start) {
        PDFParser after(bytes, start + *length);
        after.skipSpace();
        if (after.matches("endstream")) {
            position = after.position + 9;
            return PDFObject::stream(*dict, PDFStreamData::range(start, start + *length));
        }
    }
    // No usable length: the data ends at the first "endstream" (or the end of the bytes).
    int64_t i = size;
    if (start < size) {
        static constexpr std::string_view kEnd = "endstream";
        const uint8_t* found = static_cast<const uint8_t*>(
            memmem(bytes.data() + start, static_cast<size_t>(size - start), kEnd.data(), kEnd.size()));
        if (found != nullptr) i = found - bytes.data();
    } else {
        start = size;
    }
    int64_t e = i;
    if (e > start && at(e - 1) == '\n') --e;
    if (e > start && at(e - 1) == '\r') --e;
    position = i + 9 <= size ? i + 9 : size;
    return PDFObject::stream(*dict, PDFStreamData::range(start, e));
}

}  // namespace tarnix
