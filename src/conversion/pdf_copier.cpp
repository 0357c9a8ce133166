// Copying objects of one PDF into a new file, renumbered.
#include "conversion/pdf_copier.h"

#include <cctype>
#include <charconv>
#include <vector>
#include <cmath>
#include <cstdio>
#include <span>

#include "conversion/pdf_file.h"
#include "conversion/pdf_parser.h"

namespace tarnix {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The longest int64_t takes 20 characters with its sign, so 24 bytes leave room for the
// terminator.
void putInt(Bytes& out, int64_t value) {
    char buffer[24];
    int n = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    out.insert(out.end(), buffer, buffer + n);
}

}  // namespace

// Writes queued objects until none is left. Serializing one may make reference() queue more, so
// the loop ends once everything reachable has been written. Numbers are handed out before the
// objects are written, which lets objects refer to each other in either direction.
void PDFCopier::drain() {
    while (!queue_.empty()) {
        // A copy, not a reference, since the entry is popped right away and serialize may add to
        // the queue.
        auto [source, target] = queue_.front();
        queue_.pop_front();
        std::optional<PDFObject> value = file_.object(source);
        if (auto amended = amendments_.find(source); amended != amendments_.end() && value && value->dict()) {
            PDFObject::Dict dict = *value->dict();
            // emplace leaves existing keys alone, so an amendment only adds entries the object
            // lacks.
            for (const auto& [key, entry] : amended->second) dict.emplace(key, entry);
            value = PDFObject::dict(std::move(dict));
        }
        Bytes& out = sink_.begin(target);
        // An object that cannot be had is still written, as null, because its number may already
        // stand in other objects.
        serialize(value ? *value : PDFObject::null(), nullptr, out);
        sink_.end();
    }
}

// Writes each entry with a leading space, so a dictionary of A and 1 comes out as "<< /A 1 >>"
// once serialize has put the brackets around it. `skipping` concerns this dictionary only: nested
// values are serialized with nullptr, so the same key deeper down is kept.
void PDFCopier::entries(const PDFObject::Dict& dict, const std::set<std::string>* skipping, Bytes& out) {
    // A go-to action names its destination under "D"; other dictionaries use "D" for other things (a dash
    // pattern, a default configuration), and a remote go-to names one in another file.
    const bool goTo = [&] {
        const auto s = dict.find("S");
        return s != dict.end() && s->second.name() != nullptr && *s->second.name() == "GoTo";
    }();
    // std::map keeps the keys in ascending byte order.
    for (const auto& [key, value] : dict) {
        if (skipping != nullptr && skipping->count(key) != 0) continue;
        out.push_back(' ');
        name(key, out);
        out.push_back(' ');
        // The font names inside this string are resource names, so they have to follow the
        // renaming of the fonts.
        if (key == "DA" && !renamedFonts_.empty() && value.stringBytes() != nullptr) {
            serialize(PDFObject::string(renamedFontsIn(*value.stringBytes(), renamedFonts_)), nullptr, out);
            continue;
        }
        // The key is already in the output here. renameDestination either writes the whole value
        // or answers false with nothing written, so the general case below can still follow.
        if ((key == "Dest" || (goTo && key == "D")) && !renamedDestinations_.empty() && renameDestination(value, out)) {
            continue;
        }
        serialize(value, nullptr, out);
    }
}

bool PDFCopier::renameDestination(const PDFObject& value, Bytes& out) {
    // A name or string written in an object of its own is written in place under its new name: the object may
    // serve something else too.
    const std::optional<PDFObject> resolved = value.ref() ? file_.resolve(&value) : std::optional<PDFObject>(value);
    if (!resolved) return false;
    const std::string* oldName = resolved->name();
    const Bytes* oldString = resolved->stringBytes();
    // An explicit destination, such as an array, has no name to change and is left to the caller.
    if (oldName == nullptr && oldString == nullptr) return false;
    // Names and strings are looked up in the same map by their bytes, but each is written back as
    // the kind it was.
    const auto renamed = renamedDestinations_.find(oldName != nullptr ? bytesOf(*oldName) : *oldString);
    if (renamed == renamedDestinations_.end()) return false;
    if (oldName != nullptr) {
        name(std::string_view(reinterpret_cast<const char*>(renamed->second.data()), renamed->second.size()), out);
    } else {
        serialize(PDFObject::string(renamed->second), nullptr, out);
    }
    return true;
}

// The new number of a page, reserved at the first request. Nothing is queued, so drain does not
// write the page under this number. An entry of map_ without a number, left by reference() for a
// page to be dropped, is replaced by a real one.
int64_t PDFCopier::pageNumber(int64_t source) {
    if (auto it = map_.find(source); it != map_.end() && it->second) return *it->second;
    const int64_t target = sink_.reserve();
    map_.insert_or_assign(source, target);
    return target;
}

// Appends the value in PDF syntax. Containers recurse, but references do not: they become new
// numbers through reference(), so cycles between objects cannot cause endless recursion here.
void PDFCopier::serialize(const PDFObject& value, const std::set<std::string>* skipping, Bytes& out) {
    switch (value.kind()) {
        case PDFObject::Kind::boolean:
            put(out, *value.boolValue() ? "true" : "false");
            return;
        case PDFObject::Kind::integer:
            putInt(out, *value.intValue());
            return;
        case PDFObject::Kind::real:
            real(*value.number(), out);
            return;
        case PDFObject::Kind::name:
            name(*value.name(), out);
            return;
        // Strings are written in hexadecimal, which needs no escaping for brackets, backslashes or
        // binary bytes: "Hi" becomes <4869>.
        case PDFObject::Kind::string: {
            const Bytes& bytes = *value.stringBytes();
            out.push_back('<');
            for (uint8_t b : bytes) {
                out.push_back(static_cast<uint8_t>(kHex[b >> 4]));
                out.push_back(static_cast<uint8_t>(kHex[b & 15]));
            }
            out.push_back('>');
            return;
        }
        case PDFObject::Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const PDFObject& item : *value.array()) {
                if (!first) out.push_back(' ');
                first = false;
                serialize(item, nullptr, out);
            }
            out.push_back(']');
            return;
        }
        case PDFObject::Kind::dict:
            put(out, "<<");
            entries(*value.dict(), skipping, out);
            put(out, " >>");
            return;
        case PDFObject::Kind::ref: {
            // Only the object number is looked up, and the new reference has generation 0. A
            // target left out of the copy turns into null, which keeps the array or dictionary
            // around it well formed.
            std::optional<int64_t> target = reference(value.ref()->number);
            if (target) {
                putInt(out, *target);
                put(out, " 0 R");
            } else {
                put(out, "null");
            }
            return;
        }
        case PDFObject::Kind::stream: {
            const PDFObject::Stream& stream = *value.stream();
            // The raw bytes are copied straight from the source, without an intermediate buffer.
            const std::span<const uint8_t> raw = file_.rawBytes(stream.data);
            PDFObject::Dict dict = stream.dict;
            // Set from the bytes really copied. This also replaces a Length given as a reference,
            // which would otherwise bring an extra object into the new file.
            dict.insert_or_assign("Length", PDFObject::integer(static_cast<int64_t>(raw.size())));
            put(out, "<<");
            entries(dict, skipping, out);
            put(out, " >>\nstream\n");
            sink_.appendRaw(out, raw);
            // The line break before endstream is not part of the data and is not counted in
            // Length.
            put(out, "\nendstream");
            return;
        }
        case PDFObject::Kind::keyword:
            put(out, *value.keyword());
            return;
        case PDFObject::Kind::null:
            put(out, "null");
            return;
    }
}

// Maps a source object to its new number, or to nothing when it must not be copied. The answer is
// remembered in map_, so an object referred to many times is queued once.
std::optional<int64_t> PDFCopier::reference(int64_t source) {
    if (auto it = map_.find(source); it != map_.end()) return it->second;
    // Has to come before the type test below, which would drop these pages like any other.
    if (ownPages_.count(source) != 0) return pageNumber(source);
    std::optional<PDFObject> value = file_.object(source);
    if (value && value->dict() != nullptr) {
        auto type = value->dict()->find("Type");
        const std::string* name = type != value->dict()->end() ? type->second.name() : nullptr;
        // Following a link to one of these would pull the source's page tree, and so its other
        // pages, into the new file.
        if (name != nullptr && (*name == "Page" || *name == "Pages" || *name == "Catalog")) {
            map_.emplace(source, std::nullopt);
            return std::nullopt;
        }
    }
    const int64_t target = sink_.reserve();
    // Recorded before the object is serialized, so a reference back to it, even from itself, finds
    // this number.
    map_.emplace(source, target);
    queue_.emplace_back(source, target);
    return target;
}

// For example, "/Helv 12 Tf 0 g" with Helv renamed to F1 becomes "/F1 12 Tf 0 g". Without a match
// the string comes back unchanged.
Bytes PDFCopier::renamedFontsIn(const Bytes& appearance, const std::map<std::string, std::string>& names) {
    // The tokens of the string: a name, a number and "Tf" in a row set the font; everything else is kept
    // byte for byte.
    struct Token {
        size_t start = 0, end = 0;
    };
    const auto delimiter = [](uint8_t b) {
        return PDFParser::isWhitespace(b) || b == '/' || b == '(' || b == ')' || b == '<' || b == '>' || b == '[' ||
               b == ']' || b == '{' || b == '}' || b == '%';
    };
    std::vector<Token> tokens;
    for (size_t i = 0; i < appearance.size();) {
        if (PDFParser::isWhitespace(appearance[i])) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        // A name or plain word runs to the next delimiter; any other delimiter is a token of one
        // byte. The slash is itself a delimiter, so "/A/B" gives two names.
        if (appearance[i] == '/' || !delimiter(appearance[i])) {
            while (end < appearance.size() && !delimiter(appearance[end])) ++end;
        }
        tokens.push_back(Token{i, end});
        i = end;
    }
    const auto text = [&](const Token& t) {
        return std::string_view(reinterpret_cast<const char*>(appearance.data()) + t.start, t.end - t.start);
    };
    Bytes out;
    // The end of the part of `appearance` already dealt with; the bytes from here on are copied
    // before the next replacement or at the end.
    size_t copied = 0;
    for (size_t k = 2; k < tokens.size(); ++k) {
        const Token& font = tokens[k - 2];
        if (text(tokens[k]) != "Tf" || appearance[font.start] != '/') continue;
        // The name's bytes, its "#" escapes undone.
        std::string name;
        for (size_t i = font.start + 1; i < font.end; ++i) {
            // Both digits must lie inside the name; otherwise the "#" is taken as an ordinary
            // character.
            if (appearance[i] == '#' && i + 2 < font.end && std::isxdigit(appearance[i + 1]) != 0 &&
                std::isxdigit(appearance[i + 2]) != 0) {
                // Setting bit 0x20 makes a letter lower case, so both cases work: "#4A" gives 4 *
                // 16 + 10 = 74, the letter J.
                const auto digit = [](uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
                name.push_back(static_cast<char>(digit(appearance[i + 1]) * 16 + digit(appearance[i + 2])));
                i += 2;
            } else {
                name.push_back(static_cast<char>(appearance[i]));
            }
        }
        // The map is keyed by unescaped names, so different spellings of one name find the same
        // entry.
        const auto renamed = names.find(name);
        if (renamed == names.end()) continue;
        out.insert(out.end(), appearance.begin() + static_cast<std::ptrdiff_t>(copied),
                   appearance.begin() + static_cast<std::ptrdiff_t>(font.start));
        // Qualified because the local string `name` hides the method, which also escapes the new
        // name where needed.
        PDFCopier::name(renamed->second, out);
        copied = font.end;
    }
    out.insert(out.end(), appearance.begin() + static_cast<std::ptrdiff_t>(copied), appearance.end());
    return out;
}

void PDFCopier::real(double value, Bytes& out) {
    // A reader gives no meaning to infinity; a token too long for a double is taken as 0 by most of them.
    if (!std::isfinite(value)) value = 0;
    // The shortest digits that read back as the same double, never in exponent form (PDF has none): what the
    // source wrote, give or take trailing zeros.
    char buffer[400];
    // Fixed notation of a double can need over 300 characters, for very large and very small
    // values alike, hence the 400 bytes. A whole number loses its point: 12.0 is written as 12,
    // which PDF accepts as a real.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc()) {
        put(out, "0");
        return;
    }
    out.insert(out.end(), buffer, result.ptr);
}

void PDFCopier::name(std::string_view text, Bytes& out) {
    out.push_back('/');
    // Unsigned, so that bytes from 0x80 up compare as large values and the shift below gives an
    // index from 0 to 15.
    for (unsigned char b : text) {
        // Spaces and delimiters would end the name early, and a bare "#" would be read as the
        // start of an escape. "A B" is written as /A#20B, and "#" as /#23.
        const bool escape = b <= 0x20 || b >= 0x7F || b == '#' || b == '%' || b == '(' || b == ')' || b == '/' ||
                            b == '<' || b == '>' || b == '[' || b == ']' || b == '{' || b == '}';
        if (escape) {
            out.push_back('#');
            out.push_back(static_cast<uint8_t>(kHex[b >> 4]));
            out.push_back(static_cast<uint8_t>(kHex[b & 15]));
        } else {
            out.push_back(b);
        }
    }
}

}  // namespace tarnix
