// Reading cross-reference tables and streams along the /Prev chain.
#include "conversion/pdf_cross_reference.h"

#include <cstring>
#include <set>
#include <string_view>

#include "common/checked.h"
#include "conversion/pdf_parser.h"

namespace tarnix::PDFCrossReference {

namespace {

// Offsets are written with 10 digits and generations with 5; more than 18 could not fit 64 bits.
constexpr int kMaxDigits = 18;
// A cross-reference stream field is at most 8 bytes wide (a 64-bit value).
constexpr int64_t kMaxFieldWidth = 8;

bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// The value of an entry held directly as an integer. A missing key, another type or a reference
// gives nothing, as references are not looked up here.
std::optional<int64_t> integer(const PDFObject::Dict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || it->second.kind() != PDFObject::Kind::integer) return std::nullopt;
    return it->second.intValue();
}

// One pass over the chain of sections. The section readers append to entries_ as they go and
// report failure with false, which read() takes as the end of the chain, so entries added before a
// failure are kept. The bytes and the decoder are only referred to and must outlive the reader.
class Reader {
public:
    Reader(std::span<const uint8_t> bytes, const Decoder& decode) : bytes_(bytes), decode_(decode) {}

    // Each pass clears `next` and sets it again only from the "Prev" of a section that was read,
    // so a section without one ends the loop.
    std::vector<Entry> read() {
        const std::optional<int64_t> start = lastStartXRef();
        if (!start) return {};
        std::set<int64_t> seen;
        std::optional<int64_t> next = start;
        while (next) {
            const int64_t offset = *next;
            next.reset();
            if (!visit(seen, offset)) break;
            PDFObject::Dict trailer;
            bool isTable = false;
            if (!section(offset, trailer, isTable)) break;
            // A hybrid file's table is completed by the stream its trailer names, before any older section.
            if (isTable) {
                if (const std::optional<int64_t> hybrid = integer(trailer, "XRefStm")) {
                    PDFObject::Dict ignored;
                    // The stream's own dictionary is dropped: the chain goes on from the table's
                    // "Prev". A stream that fails ends the reading, so no older section is taken
                    // while a newer one is incomplete.
                    if (!visit(seen, *hybrid) || !stream(*hybrid, ignored)) break;
                }
            }
            next = integer(trailer, "Prev");
        }
        return std::move(entries_);
    }

private:
    int64_t size() const { return static_cast<int64_t>(bytes_.size()); }

    // Marks an offset as read; false when it was read before or the section limit is reached.
    // Hybrid streams count too. With "Prev" leading from 500 to 100 and from 100 back to 500, the
    // third visit fails and the loop ends.
    bool visit(std::set<int64_t>& seen, int64_t offset) {
        return static_cast<int>(seen.size()) < kMaxSections && seen.insert(offset).second;
    }

    // The limit covers the entries of all sections together.
    bool add(const Entry& entry) {
        if (entries_.size() >= kMaxEntries) return false;
        entries_.push_back(entry);
        return true;
    }

    std::optional<int64_t> lastStartXRef() const {
        constexpr std::string_view kKeyword = "startxref";
        // The last one is nearly always in the last few bytes: searched for from the end, so a large file is not
        // read through for it. The keyword cannot overlap itself, so this is the last of a forward search too.
        int64_t last = -1;
        const int64_t keyword = static_cast<int64_t>(kKeyword.size());
        // `end` is the number of leading bytes searched, so a hit can be no later than where the
        // whole keyword still fits: in 100 bytes, end starts at 92 and the last index looked at is
        // 91. This is what lets memcmp read nine bytes without a bounds check. Data shorter than
        // the keyword gives no search at all.
        for (int64_t end = size() - keyword + 1; end > 0;) {
            const void* hit = memrchr(bytes_.data(), kKeyword.front(), static_cast<size_t>(end));
            if (hit == nullptr) break;
            const int64_t at = static_cast<const uint8_t*>(hit) - bytes_.data();
            if (std::memcmp(bytes_.data() + at, kKeyword.data(), kKeyword.size()) == 0) {
                last = at;
                break;
            }
            end = at;
        }
        if (last < 0) return std::nullopt;
        PDFParser parser(bytes_, last + static_cast<int64_t>(kKeyword.size()));
        try {
            const PDFObject value = parser.parseValue(nullptr, 0);
            if (value.kind() != PDFObject::Kind::integer) return std::nullopt;
            return value.intValue();
        } catch (const PDFError&) {
            return std::nullopt;
        }
    }

    // The section at `offset`: a table ("xref") or a cross-reference stream.
    bool section(int64_t offset, PDFObject::Dict& trailer, bool& isTable) {
        if (offset < 0 || offset >= size()) return false;
        int64_t p = offset;
        skipWhitespace(p);
        PDFParser at(bytes_, p);
        // The byte after "xref" must be whitespace or the end of the data, so a longer word that
        // begins with it is not taken for a table.
        if (at.matches("xref") && (p + 4 >= size() || PDFParser::isWhitespace(bytes_[static_cast<size_t>(p + 4)]))) {
            isTable = true;
            return table(p + 4, trailer);
        }
        return stream(p, trailer);
    }

    void skipWhitespace(int64_t& p) const {
        while (p < size() && PDFParser::isWhitespace(bytes_[static_cast<size_t>(p)])) ++p;
    }

    // Reads the digits at p and leaves p after them; no digits, or more than kMaxDigits, gives
    // nothing. Eighteen nines are below 2^63, so the multiplication cannot overflow.
    std::optional<int64_t> unsignedNumber(int64_t& p) const {
        int64_t value = 0;
        int digits = 0;
        while (p < size() && isDigit(bytes_[static_cast<size_t>(p)])) {
            if (++digits > kMaxDigits) return std::nullopt;
            value = value * 10 + (bytes_[static_cast<size_t>(p)] - '0');
            ++p;
        }
        if (digits == 0) return std::nullopt;
        return value;
    }

    // Subsections of "first count" and that many entries "offset generation n|f", then "trailer" and its
    // dictionary. Read by hand rather than by the value parser: a table may hold millions of entries.
    bool table(int64_t p, PDFObject::Dict& trailer) {
        for (;;) {
            skipWhitespace(p);
            if (PDFParser(bytes_, p).matches("trailer")) {
                PDFParser parser(bytes_, p + 7);
                try {
                    const PDFObject value = parser.parseValue(nullptr, 0);
                    if (value.kind() != PDFObject::Kind::dict) return false;
                    trailer = *value.dict();
                    return true;
                } catch (const PDFError&) {
                    return false;
                }
            }
            const std::optional<int64_t> first = unsignedNumber(p);
            skipWhitespace(p);
            const std::optional<int64_t> count = unsignedNumber(p);
            if (!first || !count) return false;
            // A huge count costs nothing by itself: each entry must take bytes from the input, so
            // the loop fails at the end of the data at the latest.
            for (int64_t k = 0; k < *count; ++k) {
                skipWhitespace(p);
                const std::optional<int64_t> offset = unsignedNumber(p);
                skipWhitespace(p);
                const std::optional<int64_t> generation = unsignedNumber(p);
                skipWhitespace(p);
                if (!offset || !generation || p >= size()) return false;
                const uint8_t type = bytes_[static_cast<size_t>(p++)];
                // Numbers run on from `first`: a subsection "3 2" holds objects 3 and 4. `first`
                // may have 18 digits, so it comes from untested input and the sum is checked.
                const std::optional<int64_t> number = checked::add(*first, k);
                if ((type != 'n' && type != 'f') || !number) return false;
                Entry entry{*number};
                // An "f" entry is added too, with the default kind free, and so stands before
                // older entries of the same number.
                if (type == 'n') {
                    entry.kind = Entry::Kind::offset;
                    entry.offset = *offset;
                }
                if (!add(entry)) return false;
            }
        }
    }

    // "N G obj" and a stream of /Type /XRef whose /W gives three field widths and /Index the numbers.
    bool stream(int64_t p, PDFObject::Dict& trailer) {
        if (p < 0 || p >= size()) return false;
        PDFParser parser(bytes_, p);
        PDFObject value;
        try {
            const PDFObject number = parser.parseValue(nullptr, 0);
            const PDFObject generation = parser.parseValue(nullptr, 0);
            const PDFObject keyword = parser.parseValue(nullptr, 0);
            if (number.kind() != PDFObject::Kind::integer || generation.kind() != PDFObject::Kind::integer ||
                keyword.keyword() == nullptr || *keyword.keyword() != "obj") {
                return false;
            }
            value = parser.parseObject(nullptr, true);
        } catch (const PDFError&) {
            return false;
        }
        const PDFObject::Stream* stream = value.stream();
        if (stream == nullptr) return false;
        const PDFObject::Dict& dict = stream->dict;
        auto type = dict.find("Type");
        if (type == dict.end() || type->second.name() == nullptr || *type->second.name() != "XRef") return false;

        auto w = dict.find("W");
        const PDFObject::Array* widths = w != dict.end() ? w->second.array() : nullptr;
        if (widths == nullptr || widths->size() != 3) return false;
        int64_t width[3];
        for (size_t i = 0; i < 3; ++i) {
            const std::optional<int64_t> v =
                (*widths)[i].kind() == PDFObject::Kind::integer ? (*widths)[i].intValue() : std::nullopt;
            if (!v || *v < 0 || *v > kMaxFieldWidth) return false;
            width[i] = *v;
        }
        const int64_t entrySize = width[0] + width[1] + width[2];
        // With all widths zero an entry would take no bytes, and the loop below would be held only
        // by the counts and kMaxEntries.
        if (entrySize == 0) return false;

        // Pairs of a first number and a count: [3 2 10 1] names objects 3, 4 and 10. Without
        // "Index" the numbers run from 0 to "Size" - 1.
        std::vector<int64_t> index;
        if (auto it = dict.find("Index"); it != dict.end()) {
            const PDFObject::Array* items = it->second.array();
            if (items == nullptr || items->size() % 2 != 0) return false;
            for (const PDFObject& item : *items) {
                const std::optional<int64_t> v =
                    item.kind() == PDFObject::Kind::integer ? item.intValue() : std::nullopt;
                if (!v || *v < 0) return false;
                index.push_back(*v);
            }
        } else {
            const std::optional<int64_t> count = integer(dict, "Size");
            if (!count || *count < 0) return false;
            index = {0, *count};
        }

        // The decoder gets what is left of the allowance for all sections, and the size it returns
        // is taken off, so many small streams cannot add up past kMaxStreamBytes.
        const std::optional<Bytes> data = decode_(*stream, budget_);
        if (!data) return false;
        budget_ -= static_cast<int64_t>(data->size());

        size_t pos = 0;
        // Reads big-endian and moves pos along: with widths 1, 2 and 1 the bytes 01 01 F4 00 give
        // kind 1, second 500 and third 0. A width of zero takes no bytes and gives 0; eight bytes
        // fill the 64 bits exactly.
        const auto field = [&](int64_t bytes) {
            uint64_t v = 0;
            for (int64_t k = 0; k < bytes; ++k) v = (v << 8) | (*data)[pos++];
            return v;
        };
        for (size_t s = 0; s < index.size(); s += 2) {
            for (int64_t k = 0; k < index[s + 1]; ++k) {
                // Checked for the whole entry at once, since field() does not check. pos stays
                // within the size, so the subtraction cannot wrap.
                if (data->size() - pos < static_cast<size_t>(entrySize)) return false;
                // A first width of zero means that the type is left out; it is then 1, an object
                // at an offset.
                const uint64_t kind = width[0] == 0 ? 1 : field(width[0]);
                const uint64_t second = field(width[1]);
                const uint64_t third = field(width[2]);
                const std::optional<int64_t> number = checked::add(index[s], k);
                if (!number) return false;
                Entry entry{*number};
                // Values past the signed range can be no offset or object number; such entries, and types
                // other than 1 and 2, leave the object to the scan.
                constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
                const bool fits = second <= kLargest && third <= kLargest;
                if (fits && kind == 1) {
                    entry.kind = Entry::Kind::offset;
                    entry.offset = static_cast<int64_t>(second);
                } else if (fits && kind == 2) {
                    entry.kind = Entry::Kind::compressed;
                    entry.stream = static_cast<int64_t>(second);
                    entry.index = static_cast<int64_t>(third);
                }
                if (!add(entry)) return false;
            }
        }
        // Set only once all entries are in, so a stream that fails leaves the caller's trailer as
        // it was.
        trailer = dict;
        return true;
    }

    std::span<const uint8_t> bytes_;
    const Decoder& decode_;
    std::vector<Entry> entries_;
    int64_t budget_ = kMaxStreamBytes;
};

}  // namespace

std::vector<Entry> read(std::span<const uint8_t> bytes, const Decoder& decode) {
    return Reader(bytes, decode).read();
}

// A definition of another number is refused, so a wrong offset that happens to land on some object
// is not taken. The result has the form in which the file reader keeps its offsets, the index just
// past "obj".
std::optional<int64_t> definitionAt(std::span<const uint8_t> bytes, int64_t offset, int64_t number) {
    if (offset < 0 || offset >= static_cast<int64_t>(bytes.size())) return std::nullopt;
    PDFParser parser(bytes, offset);
    try {
        const PDFObject first = parser.parseValue(nullptr, 0);
        if (first.kind() != PDFObject::Kind::integer || first.intValue() != number) return std::nullopt;
        const PDFObject generation = parser.parseValue(nullptr, 0);
        if (generation.kind() != PDFObject::Kind::integer) return std::nullopt;
        const PDFObject keyword = parser.parseValue(nullptr, 0);
        if (keyword.keyword() == nullptr || *keyword.keyword() != "obj") return std::nullopt;
        return parser.position;
    } catch (const PDFError&) {
        return std::nullopt;
    }
}

}  // namespace tarnix::PDFCrossReference
