// Repairing media names and putting CUPS's own names back.
#include "cups/media_names.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace tarnix::MediaNames {

namespace {

// Media collections nest one level in practice; the limit only keeps a hostile answer from recursing deeply.
constexpr int kMaxDepth = 16;

// Upper case, "." and "_" fail, and so does each byte of a multi-byte UTF-8 character, as those
// lie outside ASCII.
bool conformingCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Gives one piece more than there are underscores and keeps empty ones: "a__b" becomes "a", "" and
// "b", and an empty name becomes a single empty piece. Callers can therefore rely on front() and
// back().
std::vector<std::string> splitAtUnderscores(std::string_view name) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = name.find('_', start);
        pieces.emplace_back(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return pieces;
}

// Lower-cased, with every user-perceived character outside a-z, 0-9 and "-" made one "-", leading "-" removed.
std::string repairedMiddle(const std::string& middle) {
    // Malformed UTF-8 turns into replacement characters here, which then become "-" like other
    // characters outside the allowed set.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(middle);
    // Lower-casing comes before the character test so that capitals survive as letters. The root
    // locale keeps the result the same on every system; Turkish rules, for one, would turn "I"
    // into a dotless i.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) {
        // Without a break iterator every code point counts as a character.
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
            const UChar32 c = text.char32At(i);
            out += c < 0x80 && conformingCharacter(static_cast<char>(c)) ? static_cast<char>(c) : '-';
        }
    } else {
        characters->setText(text);
        int32_t start = characters->first();
        for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
            const UChar32 c = text.char32At(start);
            // A character made of several code points counts as one even if it starts with a plain
            // letter: "e" followed by a combining accent gives one "-", not "e-". moveIndex32
            // steps over a surrogate pair as a unit.
            const bool single = text.moveIndex32(start, 1) == end;
            out += single && c < 0x80 && conformingCharacter(static_cast<char>(c)) ? static_cast<char>(c) : '-';
        }
    }
    // A middle such as "***" is all "-" by now, so nothing is left after trimming and the word
    // "size" stands in, which keeps the middle piece from being empty.
    const size_t first = out.find_first_not_of('-');
    out = first == std::string::npos ? "" : out.substr(first);
    return out.empty() ? "size" : out;
}

// Visits media names at this level and descends just into the listed collections; attributes in
// neither set are passed over. It must pick the same values as rewritten(), or a name could be
// changed without being listed by repairs().
void walk(const std::vector<IPPAttribute>& attributes, const std::function<void(const std::string&)>& visit,
          int depth) {
    if (depth > kMaxDepth) return;
    for (const auto& attribute : attributes) {
        if (keywordAttributes().contains(attribute.name)) {
            for (const auto& value : attribute.values) {
                const auto* text = value.as<IPPValue::String>();
                // Strings with other tags are not visited, even under a media attribute.
                if (text != nullptr && (text->tag == IPPValueTag::keyword || text->tag == IPPValueTag::nameWithoutLanguage)) {
                    visit(text->text);
                }
            }
        } else if (collectionAttributes().contains(attribute.name)) {
            for (const auto& value : attribute.values) {
                if (const auto* members = value.collectionValue()) walk(*members, visit, depth + 1);
            }
        }
    }
}

// Works on a copy, so the caller's list stays as it was. Past the depth limit the members come
// back unchanged, matching walk(), which visits nothing there.
std::vector<IPPAttribute> rewritten(const std::vector<IPPAttribute>& attributes,
                                    const std::function<std::string(const std::string&)>& transform, int depth) {
    std::vector<IPPAttribute> out = attributes;
    if (depth > kMaxDepth) return out;
    for (auto& attribute : out) {
        if (keywordAttributes().contains(attribute.name)) {
            for (auto& value : attribute.values) {
                auto* text = value.as<IPPValue::String>();
                if (text != nullptr && (text->tag == IPPValueTag::keyword || text->tag == IPPValueTag::nameWithoutLanguage)) {
                    text->text = transform(text->text);
                }
            }
        } else if (collectionAttributes().contains(attribute.name)) {
            for (auto& value : attribute.values) {
                if (auto* collection = value.as<IPPValue::Collection>()) {
                    // The recursive call builds a complete new list before the assignment replaces
                    // the old one, so reading from the members being replaced is fine.
                    collection->members = rewritten(collection->members, transform, depth + 1);
                }
            }
        }
    }
    return out;
}

}  // namespace

const std::set<std::string, std::less<>>& keywordAttributes() {
    static const std::set<std::string, std::less<>> names{"media",     "media-supported", "media-default",
                                                          "media-ready", "media-key",     "media-size-name"};
    return names;
}

// These hold no name themselves; they are entered to reach members such as "media-key" or
// "media-size-name".
const std::set<std::string, std::less<>>& collectionAttributes() {
    static const std::set<std::string, std::less<>> names{"media-col", "media-col-default", "media-col-ready",
                                                          "media-col-database"};
    return names;
}

// Repairs just the part between the first and last underscore: "custom_Größe A4_210x297mm" becomes
// "custom_gr--e-a4_210x297mm". The outer pieces are kept as they are, so the "." in a size like
// "8.5x11in" does no harm. Repairing a repaired name changes nothing.
std::string conforming(std::string_view name) {
    const std::vector<std::string> pieces = splitAtUnderscores(name);
    // Without two underscores there is no middle to repair, so "iso_a4" is returned as it is.
    if (pieces.size() < 3) return std::string(name);
    std::string middle;
    // Extra underscores are put back into the middle, where they fail the test below and are
    // repaired: "custom_my_size_100x150mm" becomes "custom_my-size_100x150mm".
    for (size_t i = 1; i + 1 < pieces.size(); ++i) middle += (i > 1 ? "_" : "") + pieces[i];
    bool conforms = true;
    for (const char c : middle) conforms = conforms && conformingCharacter(c);
    if (conforms) return std::string(name);
    return pieces.front() + "_" + repairedMiddle(middle) + "_" + pieces.back();
}

std::vector<IPPAttribute> rewrite(const std::vector<IPPAttribute>& attributes,
                                  const std::function<std::string(const std::string&)>& transform) {
    return rewritten(attributes, transform, 0);
}

// Maps each repaired name to the original it came from; names that already conform get no entry.
Repairs repairs(const std::vector<IPPAttribute>& attributes) {
    Repairs map;
    walk(attributes, [&](const std::string& name) {
        std::string repaired = conforming(name);
        // Two originals can share one repaired name, as "custom_a b_1x1in" and "custom_a.b_1x1in"
        // do; the one visited last is then kept.
        if (repaired != name) map[std::move(repaired)] = name;
    }, 0);
    return map;
}

}  // namespace tarnix::MediaNames
