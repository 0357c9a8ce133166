/*
 * Opens a PDF by searching its bytes for object definitions, with the cross-reference sections
 * used only to choose among them, and then loads objects on demand. Opening fills the tables of
 * where each object is; object() loads through them into a cache, and resolve() follows references
 * on top of that. Stream decoding and the reading of boxes and the page tree all go through
 * resolve(). An encrypted file is scanned twice, first to find its encryption dictionary and then
 * with the key in place. Lookups change the shared cache and the set of numbers being resolved.
 */
#include "conversion/pdf_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/checked.h"
#include "common/utf8.h"
#include "conversion/pdf_cross_reference.h"
#include "conversion/pdf_filters.h"
#include "conversion/zlib.h"

namespace tarnix {

namespace {

constexpr std::string_view kHeader = "%PDF-";
// The header may follow this much other data (some producers put a job header in front).
constexpr int64_t kMaxHeaderOffset = 1024;
// Bytes the index scan may re-read after definitions that fail to parse before it gives up re-reading: a
// failed definition normally makes the scan go on just after its "obj", which on a file full of broken
// definitions that each run to the end would take time quadratic in the file size.
// A failure also costs the unwinding of what was nested when it came, so each one counts as this many bytes
// more.
constexpr int64_t kScanRetryFactor = 4;
// For a file of 100 KiB, four times the size is below this minimum, so the budget is 1 MiB: at
// most 256 failed definitions, each counted as 4096 bytes or more, are re-read.
constexpr int64_t kScanRetryMinimum = 1 << 20;
constexpr int64_t kScanFailureCost = 4096;

bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// Index of the first occurrence at or after `from`, or -1, also when `from` is past the end, so
// the search loops can go on from an index they computed.
int64_t find(std::span<const uint8_t> bytes, int64_t from, std::string_view needle) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (from < 0) from = 0;
    if (from >= size) return -1;
    const void* hit = memmem(bytes.data() + from, static_cast<size_t>(size - from), needle.data(), needle.size());
    if (hit == nullptr) return -1;
    return static_cast<const uint8_t*>(hit) - bytes.data();
}

// A "Type" given as a reference does not match, as it is not looked up here; the scan calls this
// before references can be resolved.
bool hasTypeName(const PDFObject::Dict& dict, std::string_view type) {
    auto it = dict.find("Type");
    if (it == dict.end()) return false;
    const std::string* name = it->second.name();
    return name != nullptr && *name == type;
}

bool isName(const std::optional<PDFObject>& value, std::string_view name) {
    return value && value->name() != nullptr && *value->name() == name;
}

// One shared dictionary for all pages without resources, so their resources pointer is not null.
const std::shared_ptr<const PDFObject::Dict>& emptyDict() {
    static const auto empty = std::make_shared<const PDFObject::Dict>();
    return empty;
}

// Removes a number from the resolving set however the load ends.
class ResolvingGuard {
public:
    // The number must not be in the set already, or this guard's end would take it out while an
    // outer load still runs. object() checks this first.
    ResolvingGuard(std::set<int64_t>& set, int64_t number) : set_(set), number_(number) { set_.insert(number); }
    ~ResolvingGuard() { set_.erase(number_); }
    ResolvingGuard(const ResolvingGuard&) = delete;
    ResolvingGuard& operator=(const ResolvingGuard&) = delete;

private:
    std::set<int64_t>& set_;
    int64_t number_;
};

// The PNG Paeth predictor: of left, above and above-left, the one nearest to a + b - c. For 10, 20
// and 12 the estimate is 18, the distances are 8, 2 and 6, and 20 is returned. Ties go to a, then
// to b, and this order must stay, since encoders use the same one. Int arithmetic keeps the
// estimate from wrapping.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int p = int(a) + int(b) - int(c);
    int pa = std::abs(p - int(a));
    int pb = std::abs(p - int(b));
    int pc = std::abs(p - int(c));
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

}  // namespace

// Only views the bytes: the caller must keep them for as long as this object is used.
PDFFile::PDFFile(std::span<const uint8_t> data, Encrypted encrypted) : bytes_(data) { open(encrypted); }

// Keeps the bytes itself; bytes_ views owned_, which must therefore not change later.
PDFFile::PDFFile(Bytes&& data, Encrypted encrypted) : owned_(std::move(data)), bytes_(owned_) { open(encrypted); }

void PDFFile::open(Encrypted encrypted) {
    const int64_t size = static_cast<int64_t>(bytes_.size());
    bool found = false;
    for (int64_t i = 0; i <= kMaxHeaderOffset && i + static_cast<int64_t>(kHeader.size()) <= size; ++i) {
        if (std::memcmp(bytes_.data() + i, kHeader.data(), kHeader.size()) == 0) {
            found = true;
            break;
        }
    }
    if (!found) throw PDFError::notPDF();
    scan();
    std::shared_ptr<const PDFObject::Dict> withEncryption;
    // The last trailer that has the entry is used. The shared pointer keeps its dictionary, which
    // `entry` refers into, alive apart from trailers_.
    for (const auto& trailer : trailers_) {
        if (trailer->count("Encrypt") != 0) withEncryption = trailer;
    }
    if (!withEncryption) return;
    if (encrypted == Encrypted::refuse) throw PDFError::encrypted();
    const PDFObject& entry = withEncryption->at("Encrypt");
    // Remembered because the strings of the encryption dictionary are not themselves encrypted:
    // loadObject() must return this object as it stands.
    if (const auto ref = entry.ref()) encryptNumber_ = ref->number;
    const auto dictionary = dict(entry);
    if (!dictionary) throw PDFError::encrypted();
    Bytes firstID;
    // The last trailer is asked first, and empty or unusable identifiers are passed over. When
    // none is found the empty one is handed on.
    for (auto it = trailers_.rbegin(); it != trailers_.rend() && firstID.empty(); ++it) {
        const auto id = resolve(**it, "ID");
        if (id && id->array() && !id->array()->empty() && id->array()->front().stringBytes()) {
            firstID = *id->array()->front().stringBytes();
        }
    }
    security_ = std::make_shared<const PDFSecurity>(PDFSecurity::withEmptyPassword(*dictionary, firstID));
    // Read again with the key: object streams are encrypted streams, and what was loaded so far was not
    // decrypted.
    offsets_.clear();
    cache_.clear();
    unreadable_.clear();
    compressed_.clear();
    trailers_.clear();
    objectStreams_.clear();
    objectStreamBytes_ = 0;
    scan();
}

// Copies the value with the strings in it decrypted, at whatever depth. They are decrypted by the
// number and generation of the object that holds them, so both are passed down unchanged. `top` is
// true only for the object itself, and only then is stream data decrypted. Numbers, names and
// references come back as they are.
PDFObject PDFFile::decrypted(const PDFObject& value, int64_t number, int64_t generation, bool top) {
    switch (value.kind()) {
        case PDFObject::Kind::string:
            return PDFObject::string(security_->string(*value.stringBytes(), number, generation));
        case PDFObject::Kind::array: {
            PDFObject::Array items;
            items.reserve(value.array()->size());
            for (const PDFObject& item : *value.array()) items.push_back(decrypted(item, number, generation, false));
            return PDFObject::array(std::move(items));
        }
        case PDFObject::Kind::dict: {
            PDFObject::Dict entries;
            for (const auto& [key, item] : *value.dict()) entries.emplace(key, decrypted(item, number, generation, false));
            return PDFObject::dict(std::move(entries));
        }
        case PDFObject::Kind::stream: {
            const PDFObject::Stream& stream = *value.stream();
            PDFObject::Dict entries;
            for (const auto& [key, item] : stream.dict) entries.emplace(key, decrypted(item, number, generation, false));
            // Cross-reference streams are never encrypted, nor metadata when the file says so; a stream whose
            // first filter is a crypt filter says itself how it is encrypted (only the identity is read).
            const std::vector<std::string> filters = filterNames(stream.dict);
            const bool plain = hasTypeName(stream.dict, "XRef") ||
                               (security_->plainMetadata() && hasTypeName(stream.dict, "Metadata")) ||
                               (!filters.empty() && filters.front() == "Crypt");
            if (!top || plain) return PDFObject::stream(std::move(entries), stream.data);
            // Encryption lies over the filters, so the raw bytes are decrypted here and
            // decodedData() later runs the filters on the result. The new stream holds its bytes
            // itself instead of a range of the file.
            return PDFObject::stream(std::move(entries),
                                     PDFStreamData::bytes(security_->stream(rawBytes(stream.data), number, generation)));
        }
        default:
            return value;
    }
}

// Reads "number generation" backwards from `before`, the index of "obj". In "12 0 obj" that is 5:
// the walk passes the blank, takes 0 as the generation, passes the next blank and takes 12.
// "endobj" gives nothing, since no whitespace comes before its "obj".
std::optional<std::pair<int64_t, int64_t>> PDFFile::scanNumber(int64_t before, std::span<const uint8_t> bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    auto ws = [&](int64_t i) { return PDFParser::isWhitespace(bytes[static_cast<size_t>(i)]); };
    auto digit = [&](int64_t i) { return isDigit(bytes[static_cast<size_t>(i)]); };
    auto value = [&](int64_t from, int64_t to) {  // digits from..to inclusive, at most 10 of them
        int64_t v = 0;
        for (int64_t k = from; k <= to; ++k) v = v * 10 + (bytes[static_cast<size_t>(k)] - '0');
        return v;
    };
    int64_t i = before - 1;
    if (i < 0 || i >= size || !ws(i)) return std::nullopt;
    while (i >= 0 && ws(i)) --i;
    int64_t end = i;
    while (i >= 0 && digit(i)) --i;
    // At most ten digits, which cannot overflow 64 bits in value().
    if (end - i < 1 || end - i > 10) return std::nullopt;
    const int64_t generation = value(i + 1, end);
    if (i < 0 || !ws(i)) return std::nullopt;
    while (i >= 0 && ws(i)) --i;
    end = i;
    while (i >= 0 && digit(i)) --i;
    if (end - i < 1 || end - i > 10) return std::nullopt;
    // The number must stand alone: in "x12 0 obj" the digits end a longer word.
    if (i >= 0 && !PDFParser::isDelimiterOrSpace(bytes[static_cast<size_t>(i)])) return std::nullopt;
    return std::make_pair(value(i + 1, end), generation);
}

// Fills the tables in stages whose order counts: direct definitions first, then corrections from
// the cross-reference sections, then the object streams, which are loaded through the corrected
// offsets, and the trailers last.
void PDFFile::scan() {
    const int64_t size = static_cast<int64_t>(bytes_.size());
    std::vector<int64_t> objectStreamNumbers;
    int64_t retryBudget = std::max(kScanRetryMinimum, checked::mul<int64_t>(size, kScanRetryFactor).value_or(INT64_MAX));

    // Object definitions.
    int64_t p = 0;
    for (;;) {
        p = find(bytes_, p, "obj");
        if (p < 0) break;
        const int64_t after = p + 3;
        // Passes over longer words that begin with these letters, such as "object".
        if (after < size && !PDFParser::isDelimiterOrSpace(bytes_[static_cast<size_t>(after)])) {
            p = after;
            continue;
        }
        auto number = scanNumber(p, bytes_);
        if (!number) {
            p = after;
            continue;
        }
        // A later definition in the file replaces an earlier one, until the sections are
        // consulted. The index kept is the one just after "obj"; loadObject() relies on this when
        // it goes back three bytes to find the generation.
        offsets_[number->first] = after;
        PDFParser parser(bytes_, after);
        PDFObject value;
        try {
            value = parser.parseObject(nullptr, true);
        } catch (const PDFError&) {
            // What the parser read plus the fixed cost. While the budget lasts, the scan goes on
            // right after this "obj", to find definitions that the broken one ran over; after that
            // it skips all that was read.
            const int64_t reread = std::max<int64_t>(0, parser.position - after) + kScanFailureCost;
            if (reread <= retryBudget) {
                retryBudget -= reread;
                p = after;
            } else {
                p = std::max(after, parser.position);
            }
            continue;
        }
        if (const PDFObject::Stream* stream = value.stream()) {
            if (hasTypeName(stream->dict, "ObjStm")) objectStreamNumbers.push_back(number->first);
            if (hasTypeName(stream->dict, "XRef")) trailers_.push_back(value.sharedDict());
            // Going on after the stream's data keeps bytes in it that look like a definition from
            // being taken for one. The max keeps p moving forward.
            p = std::max(after, stream->data.end);
        } else {
            p = std::max(after, parser.position);
        }
    }

    // The cross-reference sections, where they can be read, say which definition of an object is the newest:
    // an update saved inside a new object stream redefines an object that an older stream or a direct
    // definition also holds. Entries that do not match a definition the scan found leave the object to it.
    std::vector<PDFCrossReference::Entry> entries = PDFCrossReference::read(
        bytes_, [this](const PDFObject::Stream& stream, int64_t limit) -> std::optional<Bytes> {
            // A section that cannot be decoded only ends the reading of sections; the file still
            // opens by the scan.
            try {
                return decodedData(stream.dict, stream.data, {}, limit);
            } catch (const Error&) {
                return std::nullopt;
            }
        });
    // The first entry of each number is its newest; a stable sort keeps it first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const auto& a, const auto& b) { return a.number == b.number; }),
                  entries.end());
    for (const PDFCrossReference::Entry& entry : entries) {
        if (entry.kind != PDFCrossReference::Entry::Kind::offset || offsets_.count(entry.number) == 0) continue;
        if (auto after = PDFCrossReference::definitionAt(bytes_, entry.offset, entry.number)) {
            offsets_[entry.number] = *after;
        }
    }
    // Decoding the sections may have loaded objects by definitions that have just been replaced.
    cache_.clear();
    unreadable_.clear();

    // Objects kept in object streams; a direct definition anywhere wins, then the first object stream.
    for (int64_t s : objectStreamNumbers) {
        const ObjectStream* os = objectStream(s);
        if (os == nullptr) continue;
        for (size_t i = 0; i < os->pairs.size(); ++i) {
            const int64_t m = os->pairs[i].first;
            if (offsets_.count(m) == 0 && compressed_.count(m) == 0) {
                compressed_[m] = Location{s, static_cast<int64_t>(i)};
            }
        }
    }
    // Unless the sections say that the newest definition is in an object stream.
    for (const PDFCrossReference::Entry& entry : entries) {
        if (entry.kind != PDFCrossReference::Entry::Kind::compressed || entry.index < 0) continue;
        const ObjectStream* os = objectStream(entry.stream);
        const size_t i = static_cast<size_t>(entry.index);
        // The stream's header must name this very object at this index; otherwise the choice made
        // by the scan stays.
        if (os == nullptr || i >= os->pairs.size() || os->pairs[i].first != entry.number) continue;
        // loadObject() looks in offsets_ first, so the direct definition has to go before the
        // compressed one can be used.
        offsets_.erase(entry.number);
        compressed_[entry.number] = Location{entry.stream, entry.index};
        cache_.erase(entry.number);
    }

    // Trailer dictionaries, after the cross-reference stream dictionaries.
    p = 0;
    for (;;) {
        p = find(bytes_, p, "trailer");
        if (p < 0) break;
        p += 7;
        PDFParser parser(bytes_, p);
        try {
            // open() and catalog() prefer the end of trailers_, so a dictionary found here wins
            // over those of cross-reference streams.
            PDFObject value = parser.parseValue(nullptr, 0);
            if (value.kind() == PDFObject::Kind::dict) trailers_.push_back(value.sharedDict());
        } catch (const PDFError&) {
            // The same bound as for object definitions: a value that fails after reading far is read once
            // more only while the budget lasts.
            const int64_t reread = std::max<int64_t>(0, parser.position - p) + kScanFailureCost;
            if (reread <= retryBudget) {
                retryBudget -= reread;
            } else {
                p = std::max(p, parser.position);
            }
        }
    }
}

// Decodes an object stream once and keeps its data and header pairs; null when it cannot be used.
// objectStreams_ owns what the pointer refers to.
const PDFFile::ObjectStream* PDFFile::objectStream(int64_t s) {
    if (auto it = objectStreams_.find(s); it != objectStreams_.end()) return it->second.get();
    // Failures that depend on what is being resolved at the moment are not recorded; the rest are.
    std::optional<PDFObject> value = object(s);
    if (!value) return nullptr;
    const PDFObject::Stream* stream = value->stream();
    if (stream == nullptr) {
        objectStreams_[s] = nullptr;
        return nullptr;
    }
    std::optional<PDFObject> n = resolve(stream->dict, "N");
    std::optional<int64_t> count = n ? n->intValue() : std::nullopt;
    if (!count) return nullptr;
    std::optional<PDFObject> first = resolve(stream->dict, "First");
    auto decoded = std::make_shared<ObjectStream>();
    // Without "First" the pairs still tell the scan which objects are here, but objectFromStream()
    // loads none of them.
    decoded->first = first ? first->intValue() : std::nullopt;
    try {
        // Bounded also by what is left for all object streams together, since their decoded data
        // stays in memory.
        const int64_t limit = std::min(maxStreamBytes, kMaxObjectStreamBytes - objectStreamBytes_);
        decoded->data = decodedData(stream->dict, stream->data, {}, limit);
    } catch (const Error&) {
        objectStreams_[s] = nullptr;
        return nullptr;
    }
    objectStreamBytes_ += static_cast<int64_t>(decoded->data.size());
    PDFParser parser(decoded->data);
    // The count comes from the file and may be too large. The loop ends at the first number that
    // is not an integer, or at a value that does not parse, and keeps the pairs before it.
    for (int64_t i = 0; i < *count; ++i) {
        try {
            PDFObject number = parser.parseObject(nullptr, false);
            if (number.kind() != PDFObject::Kind::integer) break;
            PDFObject offset = parser.parseObject(nullptr, false);
            // The scan takes a pair whatever its offset; loading stops at the first pair without one.
            decoded->pairs.emplace_back(*number.intValue(), offset.kind() == PDFObject::Kind::integer
                                                                 ? *offset.intValue()
                                                                 : std::numeric_limits<int64_t>::min());
        } catch (const PDFError&) {
            break;
        }
    }
    objectStreams_[s] = decoded;
    return decoded.get();
}

// Only successes are cached. A failure may come just from the number being loaded further up the
// call chain, or from that chain being kMaxLookups deep, and the same call can succeed later.
// Definitions that do not parse are remembered by loadObject() instead.
std::optional<PDFObject> PDFFile::object(int64_t number) {
    if (auto it = cache_.find(number); it != cache_.end()) return it->second;
    if (unreadable_.count(number) != 0) return std::nullopt;
    if (resolving_.count(number) != 0 || static_cast<int>(resolving_.size()) >= kMaxLookups) return std::nullopt;
    std::optional<PDFObject> result;
    {
        ResolvingGuard guard(resolving_, number);
        result = loadObject(number);
    }
    if (result) cache_.emplace(number, *result);
    return result;
}

// A direct definition is taken before a place in an object stream; scan() arranges the two tables
// so that this order gives the definition it chose.
std::optional<PDFObject> PDFFile::loadObject(int64_t number) {
    if (auto it = offsets_.find(number); it != offsets_.end()) {
        PDFParser parser(bytes_, it->second);
        try {
            PDFObject value = parser.parseObject(this, false);
            if (security_ && number != encryptNumber_) {
                // offsets_ does not hold the generation, so it is read again from the bytes before
                // "obj", with 0 when none is found there.
                const auto defined = scanNumber(it->second - 3, bytes_);
                value = decrypted(value, number, defined ? defined->second : 0, true);
            }
            return value;
        } catch (const PDFError&) {
            // A definition that does not parse never will: remember it rather than parse it again.
            unreadable_.insert(number);
            return std::nullopt;
        }
    }
    if (auto it = compressed_.find(number); it != compressed_.end()) {
        // Nothing is decrypted here: the object stream was decrypted as a whole when it was
        // loaded.
        return objectFromStream(it->second.stream, it->second.index);
    }
    return std::nullopt;
}

std::optional<PDFObject> PDFFile::objectFromStream(int64_t stream, int64_t index) {
    const ObjectStream* os = objectStream(stream);
    if (os == nullptr || !os->first) return std::nullopt;
    // Loading takes the pairs up to the first one without an integer offset.
    int64_t usable = 0;
    // The smallest int64 is what objectStream() stores for a missing offset.
    while (usable < static_cast<int64_t>(os->pairs.size()) &&
           os->pairs[static_cast<size_t>(usable)].second != std::numeric_limits<int64_t>::min()) {
        ++usable;
    }
    if (index < 0 || index >= usable) return std::nullopt;
    // Offsets in the header count from "First": with First 20 and offset 35 the value starts at
    // byte 55 of the decoded data. The sum is checked for overflow and against the data's size
    // before parsing.
    auto at = checked::add(*os->first, os->pairs[static_cast<size_t>(index)].second);
    if (!at || *at < 0 || *at >= static_cast<int64_t>(os->data.size())) return std::nullopt;
    PDFParser parser(os->data, *at);
    try {
        return parser.parseValue(nullptr, 0);
    } catch (const PDFError&) {
        return std::nullopt;
    }
}

// Follows references until something else is found; a value that is no reference comes back as it
// is. Two objects that are only references to each other load one after the other, so resolving_
// does not stop them; the count of lookups does.
std::optional<PDFObject> PDFFile::resolve(const std::optional<PDFObject>& value) {
    std::optional<PDFObject> current = value;
    int lookups = 0;
    while (current && current->kind() == PDFObject::Kind::ref) {
        if (lookups++ >= kMaxLookups) return std::nullopt;
        current = object(current->ref()->number);
    }
    return current;
}

std::optional<PDFObject> PDFFile::resolve(const PDFObject* value) {
    if (value == nullptr) return std::nullopt;
    return resolve(std::optional<PDFObject>(*value));
}

std::optional<PDFObject> PDFFile::resolve(const PDFObject::Dict& dict, const std::string& key) {
    auto it = dict.find(key);
    if (it == dict.end()) return std::nullopt;
    return resolve(&it->second);
}

std::shared_ptr<const PDFObject::Dict> PDFFile::dict(const std::optional<PDFObject>& value) {
    std::optional<PDFObject> resolved = resolve(value);
    if (!resolved) return nullptr;
    return resolved->sharedDict();
}

Bytes PDFFile::rawData(const PDFStreamData& data) const {
    const std::span<const uint8_t> raw = rawBytes(data);
    return Bytes(raw.begin(), raw.end());
}

// A view, not a copy: into `data` itself when it holds its bytes, so `data` has to outlive the
// result, and otherwise into the file. A range is first cut to the file, and is empty when nothing
// is left of it.
std::span<const uint8_t> PDFFile::rawBytes(const PDFStreamData& data) const {
    if (data.kind == PDFStreamData::Kind::bytes) return data.data;
    const int64_t size = static_cast<int64_t>(bytes_.size());
    const int64_t start = std::clamp<int64_t>(data.start, 0, size);
    const int64_t end = std::min(data.end, size);
    if (end <= start) return {};
    return bytes_.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Names in the order in which the filters are to be run. "Filter" may be one name or an array, and
// the items of the array may be references.
std::vector<std::string> PDFFile::filterNames(const PDFObject::Dict& dict) {
    std::vector<std::string> names;
    std::optional<PDFObject> filter = resolve(dict, "Filter");
    if (!filter) return names;
    if (const std::string* name = filter->name()) {
        names.push_back(*name);
    } else if (const PDFObject::Array* items = filter->array()) {
        for (const PDFObject& item : *items) {
            std::optional<PDFObject> resolved = resolve(&item);
            if (resolved && resolved->name()) names.push_back(*resolved->name());
        }
    }
    return names;
}

// One slot per filter, null where no parameters are given. A single dictionary is put in all
// slots, so whichever filter reads it finds it; an array is matched by position and may be shorter
// than the list of filters.
std::vector<std::shared_ptr<const PDFObject::Dict>> PDFFile::decodeParms(const PDFObject::Dict& dict, size_t count) {
    std::vector<std::shared_ptr<const PDFObject::Dict>> parms(count);
    std::optional<PDFObject> value =
        dict.count("DecodeParms") != 0 ? resolve(dict, "DecodeParms") : resolve(dict, "DP");
    if (!value) return parms;
    if (const PDFObject::Array* items = value->array()) {
        for (size_t k = 0; k < count && k < items->size(); ++k) {
            std::optional<PDFObject> resolved = resolve(&(*items)[k]);
            if (resolved) parms[k] = resolved->sharedDict();
        }
    } else if (auto shared = value->sharedDict()) {
        std::fill(parms.begin(), parms.end(), shared);
    }
    return parms;
}

Bytes PDFFile::decodedData(const PDFObject::Dict& dict, const PDFStreamData& data,
                           const std::set<std::string>& keepLast) {
    return decodedData(dict, data, keepLast, maxStreamBytes);
}

// Runs the filters in order, the output of one being the input of the next. The limit is passed to
// each filter for its own output, not for the sum of all steps.
Bytes PDFFile::decodedData(const PDFObject::Dict& dict, const PDFStreamData& data,
                           const std::set<std::string>& keepLast, int64_t limit) {
    std::vector<std::string> names = filterNames(dict);
    if (names.size() > kMaxFilters) throw PDFError::malformed("too many filters");
    if (names.empty()) return rawData(data);
    auto parms = decodeParms(dict, names.size());
    // The first filter reads the encoded bytes where they are; only decoded data is held.
    const std::span<const uint8_t> raw = rawBytes(data);
    std::optional<Bytes> out;
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        // A last filter named in keepLast is not run: the data comes back still encoded by it, for
        // callers that want that format itself.
        if (k + 1 == names.size() && keepLast.count(name) != 0) break;
        const std::span<const uint8_t> in = out ? std::span<const uint8_t>(*out) : raw;
        const int64_t most = std::max<int64_t>(limit, 0);
        if (name == "FlateDecode" || name == "Fl") {
            // `in` may view *out. The result is complete before it is assigned, so the old buffer
            // lasts long enough.
            out = Zlib::inflate(in, most);
        } else if (name == "LZWDecode" || name == "LZW") {
            std::optional<PDFObject> early = parms[k] ? resolve(*parms[k], "EarlyChange") : std::nullopt;
            // Only a value of 0 turns the early change off; a missing one counts as on.
            out = PDFFilters::lzw(in, !early || early->intValue() != 0, most);
        } else if (name == "ASCII85Decode" || name == "A85") {
            out = PDFFilters::ascii85(in, most);
            continue;
        } else if (name == "ASCIIHexDecode" || name == "AHx") {
            out = PDFFilters::asciiHex(in, most);
            continue;
        } else if (name == "RunLengthDecode" || name == "RL") {
            out = PDFFilters::runLength(in, most);
            continue;
        } else if (name == "Crypt" && !(parms[k] && parms[k]->count("Name") != 0 &&
                                        !isName(resolve(*parms[k], "Name"), "Identity"))) {
            // Only the identity filter can appear in a document that is not encrypted.
            continue;
        } else {
            throw PDFError::unsupportedFilter(decodeUTF8Lossy(name));
        }
        // Predictors belong to the two compressing filters only.
        if (parms[k]) out = unpredict(*out, *parms[k], *this);
    }
    // No filter produced output, as they were all kept or passed over, so the stored bytes are
    // copied out.
    if (!out) return Bytes(raw.begin(), raw.end());
    return std::move(*out);
}

// Undoes PNG row prediction. Each row starts with its own tag byte, so values from 10 up are
// handled alike; 1 means no prediction, and other values below 10 throw.
Bytes PDFFile::unpredict(const Bytes& data, const PDFObject::Dict& parms, PDFFile& file) {
    std::optional<PDFObject> predictor = file.resolve(parms, "Predictor");
    std::optional<int64_t> kind = predictor ? predictor->intValue() : std::nullopt;
    if (!kind || *kind == 1) return data;
    if (*kind < 10) throw PDFError::unsupportedFilter("predictor " + std::to_string(*kind));
    auto param = [&](const char* key, int64_t fallback) {
        std::optional<PDFObject> v = file.resolve(parms, key);
        std::optional<int64_t> i = v ? v->intValue() : std::nullopt;
        return i.value_or(fallback);
    };
    const int64_t colors = param("Colors", 1);
    const int64_t bits = param("BitsPerComponent", 8);
    const int64_t columns = param("Columns", 1);
    // The row width is rounded up to whole bytes: 3 colors of 8 bits in 4 columns are 96 bits, so
    // 12 bytes; 1 color of 1 bit in 10 columns takes 2. An overflow at any step gives empty
    // output.
    auto bitsPerPixel = checked::mul(colors, bits);
    auto bitsPerRow = bitsPerPixel ? checked::mul(*bitsPerPixel, columns) : std::nullopt;
    auto padded = bitsPerRow ? checked::add<int64_t>(*bitsPerRow, 7) : std::nullopt;
    if (!padded) return {};
    const int64_t rowBytes = *padded / 8;
    // A row wider than any stream may decode to could only be filled with the padding of a short last row.
    if (rowBytes <= 0 || rowBytes > maxStreamBytes) return {};
    // The distance back to the matching byte of the pixel on the left, at least 1 where several
    // pixels share a byte.
    const int64_t pixelBytes = std::max<int64_t>(1, *bitsPerPixel / 8);

    // A row is never wider than the data it predicts. Only a single, short row can be: it would be completed
    // with zeros to the full width, so a few inflated bytes with a huge "Columns" asked for three rows of up to
    // 256 MiB each. With one row the row above is all zeros, so cutting it to the data gives the same bytes
    // as the full row's beginning; with two rows or more the width already fits the data and stays as given,
    // so the output is at most twice the input.
    const size_t row = std::min(static_cast<size_t>(rowBytes), data.size());
    const size_t bpp = static_cast<size_t>(std::min<int64_t>(pixelBytes, rowBytes + 1));
    Bytes out;
    // Rounded up to count a last row that is cut short: 20 bytes with rows of 12 are one row of 13
    // with its tag and one of 7, so 24 bytes come out, the last 6 computed from zeros.
    const size_t rows = (data.size() + row) / (row + 1);
    out.reserve(rows * row);
    std::vector<uint8_t> previous(row, 0);
    std::vector<uint8_t> current(row, 0);
    size_t pos = 0;
    while (pos < data.size()) {
        const uint8_t tag = data[pos++];
        const size_t available = std::min(row, data.size() - pos);
        std::fill(current.begin(), current.end(), 0);
        std::memcpy(current.data(), data.data() + pos, available);
        pos += available;
        // Runs left to right in place, because `a` has to be a byte already restored; `b` and `c`
        // come from the restored row above, which is zeros for the first row. Sums wrap at 256, so
        // 200 + 100 gives 44, while the average is taken from the full sum and gives 150. Tag 0
        // and unknown tags leave the row as it is.
        for (size_t j = 0; j < row; ++j) {
            const uint8_t a = j >= bpp ? current[j - bpp] : 0;
            const uint8_t b = previous[j];
            const uint8_t c = j >= bpp ? previous[j - bpp] : 0;
            switch (tag) {
                case 1: current[j] = static_cast<uint8_t>(current[j] + a); break;
                case 2: current[j] = static_cast<uint8_t>(current[j] + b); break;
                case 3: current[j] = static_cast<uint8_t>(current[j] + (int(a) + int(b)) / 2); break;
                case 4: current[j] = static_cast<uint8_t>(current[j] + paeth(a, b, c)); break;
                default: break;
            }
        }
        out.insert(out.end(), current.begin(), current.end());
        std::swap(previous, current);
    }
    return out;
}

std::optional<Bytes> PDFFile::contents(const Page& page) { return contents(page, maxStreamBytes); }

// Joins the content streams into one. Missing "Contents", or a reference that leads nowhere, gives
// an empty result. A part that is no stream, cannot be decoded or goes past the limit makes the
// whole result nothing, so a caller does not get half a page.
std::optional<Bytes> PDFFile::contents(const Page& page, int64_t limit) {
    limit = std::clamp<int64_t>(limit, 0, maxStreamBytes);
    auto it = page.dict->find("Contents");
    if (it == page.dict->end()) return Bytes{};
    std::optional<PDFObject> resolved = resolve(&it->second);
    if (!resolved) return Bytes{};
    std::vector<PDFObject> parts;
    if (const PDFObject::Array* items = resolved->array()) {
        parts = *items;
    } else {
        parts.push_back(*resolved);
    }
    Bytes out;
    for (const PDFObject& part : parts) {
        std::optional<PDFObject> value = resolve(&part);
        const PDFObject::Stream* stream = value ? value->stream() : nullptr;
        if (stream == nullptr) return std::nullopt;
        // One page's contents together stay within the limit, so a page that lists one compressed stream many
        // times cannot multiply it.
        const int64_t remaining = limit - static_cast<int64_t>(out.size());
        try {
            Bytes decoded = decodedData(stream->dict, stream->data, {}, remaining);
            // The line feed needs room too, so a part must stay below what is left: with a limit
            // of 10, a first part of 9 bytes fits and one of 10 does not.
            if (static_cast<int64_t>(decoded.size()) >= remaining) return std::nullopt;
            out.insert(out.end(), decoded.begin(), decoded.end());
            // Keeps the last token of one part from running into the first of the next.
            out.push_back('\n');
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    return out;
}

// Corners may come in any order: [612 792 0 0] gives x 0, y 0, width 612 and height 792. An item
// that is no number is not added, so the count falls below four and the result is nothing.
std::optional<PDFRect> PDFFile::rect(const std::optional<PDFObject>& value) {
    std::optional<PDFObject> resolved = resolve(value);
    const PDFObject::Array* items = resolved ? resolved->array() : nullptr;
    if (items == nullptr || items->size() != 4) return std::nullopt;
    std::vector<double> numbers;
    for (const PDFObject& item : *items) {
        std::optional<PDFObject> v = resolve(&item);
        if (v && (v->kind() == PDFObject::Kind::integer || v->kind() == PDFObject::Kind::real)) {
            numbers.push_back(*v->number());
        }
    }
    if (numbers.size() != 4) return std::nullopt;
    return PDFRect{std::min(numbers[0], numbers[2]), std::min(numbers[1], numbers[3]),
                   std::abs(numbers[2] - numbers[0]), std::abs(numbers[3] - numbers[1])};
}

// The same box as an array, its numbers kept as they were written, so an integer stays an integer.
// Corners are put in order per axis: [612 0 0 792] becomes [0 0 612 792]. The items are resolved,
// so the result holds no references.
std::optional<PDFObject> PDFFile::rectArray(const std::optional<PDFObject>& value) {
    std::optional<PDFObject> resolved = resolve(value);
    const PDFObject::Array* items = resolved ? resolved->array() : nullptr;
    if (items == nullptr || items->size() != 4) return std::nullopt;
    PDFObject::Array numbers;
    for (const PDFObject& item : *items) {
        std::optional<PDFObject> v = resolve(&item);
        if (!v || (v->kind() != PDFObject::Kind::integer && v->kind() != PDFObject::Kind::real)) return std::nullopt;
        numbers.push_back(*v);
    }
    for (size_t k = 0; k < 2; ++k) {
        if (*numbers[k + 2].number() < *numbers[k].number()) std::swap(numbers[k], numbers[k + 2]);
    }
    return PDFObject::array(std::move(numbers));
}

// Read at the first call and kept. loadPages() sets pages_ before anything else, so a file without
// a usable tree has an empty list and is not searched again.
const std::vector<PDFFile::Page>& PDFFile::pages() {
    if (!pages_) loadPages();
    return *pages_;
}

std::shared_ptr<const PDFObject::Dict> PDFFile::catalog() {
    std::shared_ptr<const PDFObject::Dict> catalog;
    for (auto it = trailers_.rbegin(); it != trailers_.rend() && !catalog; ++it) {
        catalog = dict(resolve(**it, "Root"));
    }
    if (!catalog) {
        // No trailer led to a catalog, so the objects in offsets_ are loaded one by one to look
        // for it. The last match wins, and what was loaded stays in the cache.
        for (const auto& [number, offset] : offsets_) {
            std::optional<PDFObject> value = object(number);
            if (value && value->dict() && hasTypeName(*value->dict(), "Catalog")) catalog = value->sharedDict();
        }
    }
    return catalog;
}

void PDFFile::loadPages() {
    pages_.emplace();
    const std::shared_ptr<const PDFObject::Dict> catalog = this->catalog();
    if (!catalog) return;
    auto pagesEntry = catalog->find("Pages");
    if (pagesEntry == catalog->end()) return;
    std::shared_ptr<const PDFObject::Dict> root = dict(pagesEntry->second);
    if (!root) return;
    std::vector<int64_t> ancestors;
    // The root's own number goes on the path, so a kid that points back to the root is skipped as
    // well.
    if (auto r = pagesEntry->second.ref()) ancestors.push_back(r->number);
    int64_t counter = 0;
    walk(root, ancestors.empty() ? std::nullopt : std::optional<int64_t>(ancestors.back()), PDFObject::Dict{}, 0,
         ancestors, counter);
}

// Goes depth first, so pages are added in document order. The inheritable entries are passed down
// by copy, and a node's own entry replaces the inherited one for its subtree only. `counter` runs
// over the whole tree, while `ancestors` holds just the numbered nodes on the path to this one.
void PDFFile::walk(const std::shared_ptr<const PDFObject::Dict>& node, std::optional<int64_t> nodeNumber,
                   const PDFObject::Dict& inherited, int depth, std::vector<int64_t>& ancestors, int64_t& counter) {
    ++counter;
    if (depth >= kMaxTreeDepth || counter >= kMaxTreeNodes) {
        pageTreeCut_ = pageTreeCut_ || counter >= kMaxTreeNodes;
        return;
    }
    PDFObject::Dict merged = inherited;
    for (const char* key : {"Resources", "MediaBox", "CropBox", "Rotate"}) {
        if (auto it = node->find(key); it != node->end()) merged.insert_or_assign(key, it->second);
    }
    std::optional<PDFObject> kidsValue = resolve(*node, "Kids");
    const PDFObject::Array* kids = kidsValue ? kidsValue->array() : nullptr;
    // A node without a usable "Type" still counts as a page when it has contents and no kids. One
    // whose type is "Page" is a page even if it lists kids, which are then not walked.
    const bool isPage = hasTypeName(*node, "Page") || (kids == nullptr && node->count("Contents") != 0);
    if (isPage) {
        Page page;
        page.dict = node;
        page.number = nodeNumber;
        auto entry = [&](const char* key) -> std::optional<PDFObject> {
            auto it = merged.find(key);
            if (it == merged.end()) return std::nullopt;
            return it->second;
        };
        // A missing or malformed box falls back to 612 by 792 points, the US Letter size.
        page.mediaBox = rect(entry("MediaBox")).value_or(PDFRect{0, 0, 612, 792});
        page.cropBox = rect(entry("CropBox"));
        std::optional<PDFObject> mediaArray = rectArray(entry("MediaBox"));
        page.mediaBoxArray = mediaArray ? *mediaArray
                                        : PDFObject::array({PDFObject::integer(0), PDFObject::integer(0),
                                                     PDFObject::integer(612), PDFObject::integer(792)});
        if (page.cropBox) page.cropBoxArray = rectArray(entry("CropBox"));
        std::optional<PDFObject> rotate = resolve(entry("Rotate"));
        std::optional<int64_t> degrees = rotate ? rotate->intValue() : std::nullopt;
        // Brought into the range 0 to 359. The remainder of a negative number is negative, hence
        // the added turn: -90 gives 270, and 450 gives 90.
        page.rotate = degrees ? static_cast<int>(((*degrees % 360) + 360) % 360) : 0;
        auto resources = dict(entry("Resources"));
        page.resources = resources ? resources : emptyDict();
        pages_->push_back(std::move(page));
        return;
    }
    if (kids == nullptr) return;
    // kidsValue keeps the array alive while its children are walked.
    for (const PDFObject& kid : *kids) {
        std::optional<int64_t> number;
        if (auto r = kid.ref()) number = r->number;
        // A node that lists one of its own ancestors would repeat the tree below it until the limits stop it.
        if (number && std::find(ancestors.begin(), ancestors.end(), *number) != ancestors.end()) continue;
        std::shared_ptr<const PDFObject::Dict> child = dict(kid);
        if (!child) continue;
        // A kid written in place has no number, so no reference can lead back to it and it stays
        // off the path. The push and the pop must match, or siblings would be taken for ancestors.
        if (number) ancestors.push_back(*number);
        walk(child, number, merged, depth + 1, ancestors, counter);
        if (number) ancestors.pop_back();
        if (counter >= kMaxTreeNodes) {
            pageTreeCut_ = pageTreeCut_ || &kid != &kids->back();
            return;
        }
    }
}

}  // namespace tarnix
