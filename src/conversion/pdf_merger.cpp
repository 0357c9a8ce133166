#include "conversion/pdf_merger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/checked.h"
#include "common/file_descriptor.h"

#include "conversion/image_pdf_writer.h"
#include "conversion/pdf_copier.h"
#include "conversion/pdf_file.h"

namespace tarnix::PDFMerger {

namespace {

void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void putInt(Bytes& out, int64_t value) {
    char buffer[24];
    int n = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    out.insert(out.end(), buffer, buffer + n);
}


// Output bytes gather in memory up to this many before they go to the file: large writes, little held.
constexpr size_t kFlushBytes = size_t{1} << 20;
// Stream data of at least this many bytes is written to the file straight from its document.
constexpr size_t kDirectBytes = size_t{64} << 10;
// The largest input document mergeFiles reads.
constexpr size_t kMaxInputBytes = size_t{1} << 31;

[[noreturn]] void failWith(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The new file, written as it is built: to a descriptor in pieces of about kFlushBytes, or whole into memory.
// Objects are numbered from 1; 1 (catalog) and 2 (page tree) are reserved first. Both are known only once every
// document is copied (the catalog names the documents' bookmarks, destinations and form), so they go after the
// pages, with the information dictionary. Every other number is reserved in the order its body is written, and the cross-reference
// table, which lists each object's offset by number, ends the file.
class Writer final : public PDFObjectSink {
public:
    // `fd` < 0 keeps the file in memory (data()); else it goes to the descriptor, whose `path` names it in errors.
    explicit Writer(int fd = -1, std::filesystem::path path = {}) : fd_(fd), path_(std::move(path)) {
        put(pending_, "%PDF-1.7\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\n");
    }

    int64_t reserve() override {
        ++count_;
        offsets_.resize(static_cast<size_t>(count_), -1);
        owners_.resize(static_cast<size_t>(count_), document_);
        return count_;
    }

    // The document whose copying reserves the numbers from now on (its place among the inputs); none for
    // what the merge itself adds.
    void setDocument(std::optional<size_t> place) { document_ = place; }

    // Starts the body of object `number`. A number written twice would leave the earlier body unreachable
    // (a page lost, in the end), so it fails the merge, naming the document that reserved it.
    Bytes& begin(int64_t number) override {
        int64_t& offset = offsets_.at(static_cast<size_t>(number - 1));
        if (offset >= 0) fail(number, "object " + std::to_string(number) + " of the combined PDF is written twice");
        offset = written_ + static_cast<int64_t>(pending_.size());
        putInt(pending_, number);
        put(pending_, " 0 obj\n");
        return pending_;
    }
    void end() override {
        put(pending_, "\nendobj\n");
        if (fd_ >= 0 && pending_.size() >= kFlushBytes) flush();
    }
    // A large stream goes from the source document to the file as it is, without a copy into pending_.
    void appendRaw(Bytes& out, std::span<const uint8_t> raw) override {
        if (fd_ < 0 || &out != &pending_ || raw.size() < kDirectBytes) {
            out.insert(out.end(), raw.begin(), raw.end());
            return;
        }
        flush();
        writeAll(raw.data(), raw.size());
        written_ += static_cast<int64_t>(raw.size());
    }

    // Reserves room for a file kept in memory in one piece. A merged file is large and written once from front
    // to back, so the buffer asks for huge pages: it then takes a few hundred times fewer page faults to fill.
    void reserveHint(size_t bytes) {
        pending_.reserve(bytes);
        constexpr uintptr_t kHuge = uintptr_t{2} << 20;
        const uintptr_t first = (reinterpret_cast<uintptr_t>(pending_.data()) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t last = (reinterpret_cast<uintptr_t>(pending_.data()) + pending_.capacity()) & ~(kHuge - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }

    // Writes the catalog, the page tree, the cross-reference table and the trailer.
    void finish(const Bytes& catalog, const std::string& pageTree, int64_t infoRef) {
        for (size_t k = 2; k < offsets_.size(); ++k) {
            if (offsets_[k] < 0) {
                const auto number = static_cast<int64_t>(k + 1);
                fail(number, "object " + std::to_string(number) + " of the combined PDF is never written");
            }
        }
        Bytes& root = begin(1);
        root.insert(root.end(), catalog.begin(), catalog.end());
        end();
        put(begin(2), pageTree);
        end();
        const int64_t xref = written_ + static_cast<int64_t>(pending_.size());
        put(pending_, "xref\n0 ");
        putInt(pending_, count_ + 1);
        put(pending_, "\n0000000000 65535 f \n");
        char line[32];
        for (int64_t offset : offsets_) {
            const int n = std::snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(offset));
            pending_.insert(pending_.end(), line, line + n);
            if (fd_ >= 0 && pending_.size() >= kFlushBytes) flush();
        }
        put(pending_, "trailer\n<< /Size ");
        putInt(pending_, count_ + 1);
        put(pending_, " /Root 1 0 R /Info ");
        putInt(pending_, infoRef);
        put(pending_, " 0 R >>\nstartxref\n");
        putInt(pending_, xref);
        put(pending_, "\n%%EOF\n");
        if (fd_ >= 0) flush();
    }

    // The whole file, when it was kept in memory.
    Bytes data() { return std::move(pending_); }

private:
    [[noreturn]] void fail(int64_t number, const std::string& what) const {
        const std::optional<size_t> owner = owners_.at(static_cast<size_t>(number - 1));
        if (owner) throw DocumentError(PDFError::malformed(what), *owner);
        throw PDFError::malformed(what);
    }
    void flush() {
        writeAll(pending_.data(), pending_.size());
        written_ += static_cast<int64_t>(pending_.size());
        pending_.clear();
    }
    void writeAll(const uint8_t* at, size_t left) {
        while (left > 0) {
            const ssize_t wrote = ::write(fd_, at, left);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                failWith("cannot write", path_, errno);
            }
            at += wrote;
            left -= static_cast<size_t>(wrote);
        }
    }

    int fd_;
    std::filesystem::path path_;
    int64_t count_ = 2;
    int64_t written_ = 0;              // bytes already on the descriptor
    Bytes pending_;                    // bytes not yet written out (the whole file when kept in memory)
    std::vector<int64_t> offsets_{-1, -1};  // of object n at n - 1; -1 while not written
    std::vector<std::optional<size_t>> owners_{std::nullopt, std::nullopt};  // the document that reserved n
    std::optional<size_t> document_;
};

// Limits of what is gathered from each document beyond its pages: names tree nodes and entries, the levels of
// a names tree, and the top-level bookmarks counted.
constexpr int kMaxNameTreeDepth = 32;
constexpr size_t kMaxNames = 100'000;
constexpr int64_t kMaxTopLevelItems = 100'000;

// What the documents say beyond their pages, gathered as each is copied (already in the new numbering) and
// written once all are: named destinations, the form and the bookmarks.
struct Gathered {
    std::vector<int64_t> pages;
    // Destinations by name: keys of destinations dictionaries (names) and of names trees (strings).
    std::map<std::string, Bytes> dests;
    std::map<Bytes, Bytes> namedDests;
    // Every destination name of either kind given out so far: the two kinds share one set of names (see
    // addDocument()).
    std::set<Bytes> destinationNames;
    std::map<Bytes, int> nextDestinationSuffix;  // see unused()
    // The form: the top-level fields (their names unique in the new file) and the form's defaults.
    bool hasForm = false;
    std::set<Bytes> fieldNames;
    std::map<Bytes, int> nextFieldSuffix;
    Bytes fields;
    Bytes calculationOrder;
    std::map<std::string, std::map<std::string, Bytes>> resources;  // default resources by kind, then name
    std::optional<Bytes> defaultAppearance;
    std::optional<Bytes> defaultAppearanceText;  // the same string's bytes as the file has it
    // Form fonts by their name in the new file: what tells them apart (see fontPrint()).
    std::map<std::string, std::string> fontPrints;
    std::map<std::string, int> nextFontSuffix;
    // Whether a document with fields asked viewers to draw the fields' appearances again, and whether one did
    // not: the request is written only when no document's own appearances would be redrawn by it.
    bool askedForAppearances = false;
    bool keptAppearances = false;
    std::optional<Bytes> quadding;
    int64_t signatureFlags = 0;
    // One bookmark per document, over that document's own bookmarks.
    struct Bookmark {
        std::optional<int64_t> number;  // reserved while the document is copied when it has bookmarks
        Bytes title;
        int64_t page = 0;
        std::optional<Bytes> first, last;
        int64_t count = 0;  // the item's Count; 0 writes none
    };
    std::vector<Bookmark> bookmarks;
    bool hasBookmarks = false;
    // Optional content: every document's groups (objects of their own, as everything copied), and the default
    // configuration's lists, each document's after the one before, so that what it hid stays hidden.
    struct OptionalContent {
        Bytes groups, on, off, order, radioButtons, locked, usage;
    };
    std::optional<OptionalContent> optionalContent;
};

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void hexString(Bytes& out, const Bytes& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('<');
    for (uint8_t b : bytes) {
        out.push_back(static_cast<uint8_t>(kHex[b >> 4]));
        out.push_back(static_cast<uint8_t>(kHex[b & 15]));
    }
    out.push_back('>');
}

// `name` when `taken` does not hold it, else the first of name-N, name-N-2, name-N-3... (N the document's
// place, from 1) that it does not hold. `next` remembers, per name-N, where the search goes on, so that names
// made to collide again and again cost no more than one try each over the whole merge.
template <typename Key, typename Taken>
Key unused(const Key& name, size_t place, Taken taken, std::map<Key, int>& next) {
    if (!taken(name)) return name;
    Key base = name;
    const std::string tag = "-" + std::to_string(place + 1);
    base.insert(base.end(), tag.begin(), tag.end());
    Key candidate = base;
    int& n = next.try_emplace(base, 2).first->second;
    while (taken(candidate)) {
        candidate = base;
        const std::string more = "-" + std::to_string(n++);
        candidate.insert(candidate.end(), more.begin(), more.end());
    }
    return candidate;
}

// The key and value pairs of a names tree, leaves in order; at most kMaxNames pairs and nodes.
void nameTreeEntries(PDFFile& file, const std::shared_ptr<const PDFObject::Dict>& node, int depth,
                     std::vector<std::pair<Bytes, PDFObject>>& into, size_t& nodes) {
    if (!node || depth > kMaxNameTreeDepth || ++nodes > kMaxNames) return;
    if (const auto names = file.resolve(*node, "Names"); names && names->array()) {
        const PDFObject::Array& items = *names->array();
        for (size_t k = 0; k + 1 < items.size() && into.size() < kMaxNames; k += 2) {
            const std::optional<PDFObject> key = file.resolve(&items[k]);
            if (key && key->stringBytes()) into.emplace_back(*key->stringBytes(), items[k + 1]);
        }
    }
    if (const auto kids = file.resolve(*node, "Kids"); kids && kids->array()) {
        for (const PDFObject& kid : *kids->array()) {
            if (into.size() >= kMaxNames) return;
            nameTreeEntries(file, file.dict(kid), depth + 1, into, nodes);
        }
    }
}

// How many items of an outline show when it is open: each child, and the children of every child that is
// open itself (a Count above 0). At most kMaxOutlineItems items are looked at, each once.
constexpr int64_t kMaxOutlineItems = 100'000;
int64_t visibleItems(PDFFile& file, const PDFObject::Dict& parent, int depth, std::set<int64_t>& seen,
                     int64_t& looked) {
    int64_t visible = 0;
    const auto first = parent.find("First");
    std::optional<PDFObject> item = first == parent.end() ? std::nullopt : std::optional<PDFObject>(first->second);
    while (item && looked < kMaxOutlineItems) {
        if (const auto ref = item->ref(); ref && !seen.insert(ref->number).second) break;
        const auto dict = file.dict(*item);
        if (!dict) break;
        ++looked;
        ++visible;
        const auto count = file.resolve(*dict, "Count");
        if (depth < kMaxNameTreeDepth && count && count->kind() == PDFObject::Kind::integer && *count->intValue() > 0) {
            visible += visibleItems(file, *dict, depth + 1, seen, looked);
        }
        const auto next = dict->find("Next");
        item = next == dict->end() ? std::nullopt : std::optional<PDFObject>(next->second);
    }
    return visible;
}

// The newest trailer's entry `key` as a dictionary (the document information for "Info").
std::shared_ptr<const PDFObject::Dict> trailerEntry(PDFFile& file, const char* key) {
    for (auto it = file.trailers().rbegin(); it != file.trailers().rend(); ++it) {
        if (auto found = file.dict(file.resolve(**it, key))) return found;
    }
    return nullptr;
}

// What tells form fonts apart: a standard font (no program of its own) by its kind, name and encoding, so that
// two documents' Helvetica share a name; any other font is its document's own.
std::string fontPrint(PDFFile& file, const PDFObject& font, size_t place, const std::string& name) {
    const std::string own = "document " + std::to_string(place) + " " + name;
    const auto dict = file.dict(font);
    if (!dict || dict->count("FontDescriptor") != 0 || dict->count("DescendantFonts") != 0) return own;
    std::string print;
    for (const char* key : {"Subtype", "BaseFont", "Encoding"}) {
        const auto value = file.resolve(*dict, key);
        if (value && value->name() == nullptr) return own;  // an encoding of its own, say
        print += std::string(key) + "=" + (value ? *value->name() : std::string()) + ";";
    }
    return print;
}

// The form of one document, gathered after its pages: its top-level fields, calculation order and defaults.
// Default resources that an earlier document already names keep that document's.
void gatherForm(PDFFile& file, PDFCopier& copier, const PDFObject::Dict& form,
                const std::vector<std::pair<PDFObject, std::optional<int64_t>>>& fields,
                const std::map<std::string, std::string>& fontRenames, Gathered& gathered) {
    gathered.hasForm = true;
    for (const auto& [item, placed] : fields) {
        if (!gathered.fields.empty()) gathered.fields.push_back(' ');
        if (placed) {
            put(gathered.fields, std::to_string(*placed) + " 0 R");
        } else {
            copier.serialize(item, nullptr, gathered.fields);
        }
    }
    if (const auto order = file.resolve(form, "CO"); order && order->array()) {
        for (const PDFObject& item : *order->array()) {
            if (!gathered.calculationOrder.empty()) gathered.calculationOrder.push_back(' ');
            copier.serialize(item, nullptr, gathered.calculationOrder);
        }
    }
    if (const auto resources = file.dict(file.resolve(form, "DR"))) {
        for (const auto& [kind, value] : *resources) {
            const auto entries = file.dict(value);
            if (!entries) continue;
            auto& known = gathered.resources[kind];
            for (const auto& [name, resource] : *entries) {
                const auto renamed = kind == "Font" ? fontRenames.find(name) : fontRenames.end();
                const std::string& target = renamed != fontRenames.end() ? renamed->second : name;
                if (known.count(target) == 0) copier.serialize(resource, nullptr, known[target]);
            }
        }
    }
    if (const auto da = file.resolve(form, "DA"); da && da->stringBytes() && !gathered.defaultAppearance) {
        copier.serialize(*da, nullptr, gathered.defaultAppearance.emplace());
        gathered.defaultAppearanceText = *da->stringBytes();
    }
    if (const auto q = file.resolve(form, "Q"); q && q->kind() == PDFObject::Kind::integer && !gathered.quadding) {
        copier.serialize(*q, nullptr, gathered.quadding.emplace());
    }
    if (!fields.empty()) {
        const auto need = file.resolve(form, "NeedAppearances");
        (need && need->boolValue() == true ? gathered.askedForAppearances : gathered.keptAppearances) = true;
    }
    if (const auto flags = file.resolve(form, "SigFlags"); flags && flags->kind() == PDFObject::Kind::integer) {
        gathered.signatureFlags |= *flags->intValue() & 3;
    }
    copier.drain();
}

// The optional content of one document, gathered after its pages: its groups, and its default configuration
// said over again for the combined file, whose configuration starts with every group on. Another configuration
// the document offers for choosing stays behind.
void gatherOptionalContent(PDFFile& file, PDFCopier& copier, const PDFObject::Dict& properties, Gathered& gathered) {
    const auto list = [&](const PDFObject::Dict& dict, const char* key) -> std::vector<PDFObject> {
        const auto value = file.resolve(dict, key);
        return value && value->array() ? *value->array() : std::vector<PDFObject>{};
    };
    const auto add = [&](Bytes& into, const PDFObject& item) {
        if (!into.empty()) into.push_back(' ');
        copier.serialize(item, nullptr, into);
    };
    const std::vector<PDFObject> groups = list(properties, "OCGs");
    Gathered::OptionalContent& merged = gathered.optionalContent ? *gathered.optionalContent
                                                                 : gathered.optionalContent.emplace();
    for (const PDFObject& group : groups) add(merged.groups, group);
    const auto config = file.dict(file.resolve(properties, "D"));
    const PDFObject::Dict none;
    const PDFObject::Dict& d = config ? *config : none;
    const std::vector<PDFObject> on = list(d, "ON");
    for (const PDFObject& group : on) add(merged.on, group);
    const auto base = file.resolve(d, "BaseState");
    if (base && base->name() != nullptr && *base->name() == "OFF") {
        // Every group not named on was off.
        std::set<int64_t> named;
        for (const PDFObject& group : on) {
            if (const auto ref = group.ref()) named.insert(ref->number);
        }
        for (const PDFObject& group : groups) {
            if (const auto ref = group.ref(); !ref || named.count(ref->number) == 0) add(merged.off, group);
        }
    } else {
        for (const PDFObject& group : list(d, "OFF")) add(merged.off, group);
    }
    // Groups a document does not order are still offered, in the order it lists them.
    const std::vector<PDFObject> order = list(d, "Order");
    for (const PDFObject& item : order.empty() ? groups : order) add(merged.order, item);
    for (const PDFObject& item : list(d, "RBGroups")) add(merged.radioButtons, item);
    for (const PDFObject& item : list(d, "Locked")) add(merged.locked, item);
    for (const PDFObject& item : list(d, "AS")) add(merged.usage, item);
    copier.drain();
}

// Copies every page of one document into the writer, with its named destinations, form fields and bookmarks:
// each points at this document's pages in the new file, and a destination or top-level field name that an
// earlier document uses is made apart (the links and actions that use a renamed destination follow it).
void addDocument(PDFFile& file, Writer& writer, Gathered& gathered, size_t place) {
    const std::vector<PDFFile::Page>& pages = file.pages();
    if (pages.empty()) throw PDFError::malformed("a document has no pages");
    PDFCopier copier(file, writer);
    const auto catalog = file.catalog();
    const PDFObject::Dict noEntries;
    const PDFObject::Dict& root = catalog ? *catalog : noEntries;

    std::set<int64_t> ownPages;
    for (const PDFFile::Page& page : pages) {
        if (page.number) ownPages.insert(*page.number);
    }
    copier.writesPages(ownPages);

    // The old outline root becomes this document's item in the new outline, so the old top-level items
    // name it as their parent.
    Gathered::Bookmark bookmark;
    std::shared_ptr<const PDFObject::Dict> outline;
    if (const auto entry = root.find("Outlines"); entry != root.end()) {
        outline = file.dict(entry->second);
        if (outline && outline->count("First") != 0) {
            bookmark.number = writer.reserve();
            // An outline root that is one of the pages (a damaged or hostile file) stays that page: the new
            // item gets a number of its own, and references to the page still name the page.
            if (const auto ref = entry->second.ref(); ref && ownPages.count(ref->number) == 0) {
                copier.mapTo(ref->number, *bookmark.number);
            }
        } else {
            outline.reset();
        }
    }

    std::vector<std::pair<std::string, PDFObject>> dests;
    if (const auto dict = file.dict(file.resolve(root, "Dests"))) {
        for (const auto& [key, value] : *dict) {
            if (dests.size() >= kMaxNames) break;
            dests.emplace_back(key, value);
        }
    }
    std::vector<std::pair<Bytes, PDFObject>> namedDests;
    if (const auto names = file.dict(file.resolve(root, "Names"))) {
        size_t nodes = 0;
        nameTreeEntries(file, file.dict(file.resolve(*names, "Dests")), 0, namedDests, nodes);
    }
    // A link names its destination with a name (a key of the destinations dictionary) or a string (a key of the
    // names tree), but viewers look either up in both, some in the dictionary first. So the two kinds are one set
    // of names in the new file: a name that an earlier document gives out in either is renamed here in both, and
    // every link of this document that uses it, of either kind, follows. A name this document defines in both
    // keeps being one name, as it was in the document.
    std::set<Bytes> ownNames;
    for (const auto& [key, value] : dests) ownNames.insert(bytesOf(key));
    for (const auto& [key, value] : namedDests) ownNames.insert(key);
    std::map<Bytes, Bytes> renamedDestinations;
    for (const Bytes& key : ownNames) {
        const Bytes fresh =
            unused(key, place, [&](const Bytes& k) { return gathered.destinationNames.count(k) != 0; },
                   gathered.nextDestinationSuffix);
        gathered.destinationNames.insert(fresh);
        if (fresh != key) renamedDestinations.emplace(key, fresh);
    }
    const auto newName = [&](const Bytes& key) {
        const auto renamed = renamedDestinations.find(key);
        return renamed == renamedDestinations.end() ? key : renamed->second;
    };
    for (auto& [key, value] : dests) {
        const Bytes fresh = newName(bytesOf(key));
        key.assign(fresh.begin(), fresh.end());
        gathered.dests[key];  // the value follows once the pages are copied
    }
    std::set<Bytes> ownStrings;
    for (auto& [key, value] : namedDests) {
        if (!ownStrings.insert(key).second) {
            key.clear();  // a later leaf with the same name: the first one counts
            continue;
        }
        key = newName(key);
        gathered.namedDests[key];
    }
    copier.renameDestinations(std::move(renamedDestinations));

    // A top-level field whose name an earlier document uses gets a name of its own, so that each keeps its
    // own value; the field object is written here with that name, and the page's widget (often the same
    // object) names the new one.
    const auto form = file.dict(file.resolve(root, "AcroForm"));
    std::vector<std::pair<PDFObject, std::optional<int64_t>>> fields;
    std::vector<std::pair<int64_t, PDFObject::Dict>> renamedFields;
    // A form font whose name an earlier document gives to another font gets a name of its own, and every
    // default appearance of this document names it so; a font the same as the earlier one keeps the name.
    std::map<std::string, std::string> fontRenames;
    // This document's default appearance, which its fields without one of their own inherit: given to its
    // top-level fields when the combined form's default (the first document's) says something else.
    std::optional<PDFObject> ownAppearance;
    if (form) {
        const auto resources = file.dict(file.resolve(*form, "DR"));
        if (const auto fonts = resources ? file.dict(file.resolve(*resources, "Font")) : nullptr) {
            for (const auto& [name, font] : *fonts) {
                const std::string print = fontPrint(file, font, place, name);
                const auto known = gathered.fontPrints.find(name);
                if (known == gathered.fontPrints.end()) {
                    gathered.fontPrints.emplace(name, print);
                } else if (known->second != print) {
                    const std::string fresh =
                        unused(name, place, [&](const std::string& k) { return gathered.fontPrints.count(k) != 0; },
                               gathered.nextFontSuffix);
                    gathered.fontPrints.emplace(fresh, print);
                    fontRenames.emplace(name, fresh);
                }
            }
        }
        copier.renameFonts(fontRenames);
        if (const auto da = file.resolve(*form, "DA"); da && da->stringBytes() && gathered.defaultAppearanceText &&
                                                       PDFCopier::renamedFontsIn(*da->stringBytes(), fontRenames) !=
                                                           *gathered.defaultAppearanceText) {
            ownAppearance = *da;
        }
    }
    if (form) {
        if (const auto list = file.resolve(*form, "Fields"); list && list->array()) {
            std::set<int64_t> seen;
            for (const PDFObject& item : *list->array()) {
                if (const auto ref = item.ref(); ref && !seen.insert(ref->number).second) continue;
                const auto field = file.dict(item);
                if (!field) continue;
                PDFObject written = item;
                std::optional<int64_t> placed;  // the field's number when it is written apart from its source
                if (ownAppearance && field->count("DA") == 0) {
                    if (const auto ref = item.ref()) {
                        copier.amend(ref->number, "DA", *ownAppearance);
                    } else {
                        PDFObject::Dict changed = *field;
                        changed.emplace("DA", *ownAppearance);
                        written = PDFObject::dict(std::move(changed));
                    }
                }
                const auto partial = file.resolve(*field, "T");
                if (const Bytes* name = partial ? partial->stringBytes() : nullptr) {
                    const Bytes fresh =
                        unused(*name, place, [&](const Bytes& k) { return gathered.fieldNames.count(k) != 0; },
                               gathered.nextFieldSuffix);
                    gathered.fieldNames.insert(fresh);
                    if (fresh != *name) {
                        PDFObject::Dict changed = written.dict() ? *written.dict() : *field;
                        changed.insert_or_assign("T", PDFObject::string(fresh));
                        if (ownAppearance) changed.emplace("DA", *ownAppearance);
                        if (const auto ref = item.ref()) {
                            // A field that is also a page keeps the page's number for the page; the renamed
                            // field is an object of its own.
                            const int64_t number = writer.reserve();
                            if (ownPages.count(ref->number) == 0) copier.mapTo(ref->number, number);
                            if (ownPages.count(ref->number) != 0) placed = number;
                            renamedFields.emplace_back(number, std::move(changed));
                        } else {
                            written = PDFObject::dict(std::move(changed));
                        }
                    }
                }
                fields.emplace_back(std::move(written), placed);
            }
        }
    }

    const size_t firstPage = gathered.pages.size();
    static const std::set<std::string> kSkipType{"Type"};
    for (const PDFFile::Page& page : pages) {
        PDFObject::Dict dict = *page.dict;
        dict.erase("Parent");
        dict.insert_or_assign("Resources", PDFObject::dict(*page.resources));
        // The boxes as the document wrote them, only put in order: a copied number keeps its every digit.
        dict.insert_or_assign("MediaBox", page.mediaBoxArray);
        // The crop box is inherited like the media box; without it a page inheriting one would show more
        // than it did in its own document.
        if (page.cropBoxArray) {
            dict.insert_or_assign("CropBox", *page.cropBoxArray);
        } else {
            dict.erase("CropBox");
        }
        if (page.rotate != 0) {
            dict.insert_or_assign("Rotate", PDFObject::integer(page.rotate));
        } else {
            dict.erase("Rotate");
        }
        dict.erase("Thumb");
        dict.erase("StructParents");
        dict.erase("B");
        // The number links already use for this page (or a fresh one); a page the tree lists twice is written
        // twice, and links name the first.
        const int64_t number = page.number && ownPages.erase(*page.number) != 0 ? copier.pageNumber(*page.number)
                                                                                : writer.reserve();
        Bytes& out = writer.begin(number);
        put(out, "<< /Type /Page /Parent 2 0 R");
        copier.entries(dict, &kSkipType, out);
        put(out, " >>");
        writer.end();
        copier.drain();
        gathered.pages.push_back(number);
    }

    for (auto& [number, dict] : renamedFields) {
        Bytes& out = writer.begin(number);
        copier.serialize(PDFObject::dict(std::move(dict)), nullptr, out);
        writer.end();
        copier.drain();
    }
    if (form) gatherForm(file, copier, *form, fields, fontRenames, gathered);
    if (const auto properties = file.dict(file.resolve(root, "OCProperties"))) {
        gatherOptionalContent(file, copier, *properties, gathered);
    }

    for (const auto& [key, value] : dests) copier.serialize(value, nullptr, gathered.dests[key]);
    for (const auto& [key, value] : namedDests) {
        if (!key.empty()) copier.serialize(value, nullptr, gathered.namedDests[key]);
    }
    copier.drain();

    // This document's item in the new outline: its title, its first page, and its own bookmarks below it.
    bookmark.page = gathered.pages[firstPage];
    bookmark.title = bytesOf("Document " + std::to_string(place + 1));
    if (const auto info = trailerEntry(file, "Info")) {
        if (const auto title = file.resolve(*info, "Title"); title && title->stringBytes() && !title->stringBytes()->empty()) {
            bookmark.title = *title->stringBytes();
        }
    }
    if (outline) {
        gathered.hasBookmarks = true;
        copier.serialize(outline->at("First"), nullptr, bookmark.first.emplace());
        const auto last = outline->find("Last");
        copier.serialize(last != outline->end() ? last->second : outline->at("First"), nullptr, bookmark.last.emplace());
        copier.drain();
        // Open when the document had its outline open, showing as many items as it did; closed otherwise,
        // counting its top-level items.
        const auto count = file.resolve(*outline, "Count");
        if (count && count->kind() == PDFObject::Kind::integer && *count->intValue() > 0) {
            // The items that show, counted here: the document's own number may say anything, up to one whose
            // sum with the others overflows.
            std::set<int64_t> seen;
            int64_t looked = 0;
            bookmark.count = visibleItems(file, *outline, 0, seen, looked);
        } else {
            int64_t items = 0;
            std::set<int64_t> seen;
            std::optional<PDFObject> item = outline->at("First");
            while (item && items < kMaxTopLevelItems) {
                if (const auto ref = item->ref(); ref && !seen.insert(ref->number).second) break;
                const auto dict = file.dict(*item);
                if (!dict) break;
                ++items;
                const auto next = dict->find("Next");
                item = next == dict->end() ? std::nullopt : std::optional<PDFObject>(next->second);
            }
            bookmark.count = -items;
        }
    }
    gathered.bookmarks.push_back(std::move(bookmark));
}

// Writes what the catalog names (the outline, the destinations, the form) and gives the catalog's body.
Bytes writeCatalog(Writer& writer, const Gathered& gathered) {
    Bytes catalog = bytesOf("<< /Type /Catalog /Pages 2 0 R");
    if (gathered.hasBookmarks) {
        const int64_t outlines = writer.reserve();
        std::vector<int64_t> numbers;
        for (const Gathered::Bookmark& item : gathered.bookmarks) {
            numbers.push_back(item.number ? *item.number : writer.reserve());
        }
        int64_t visible = 0;
        for (size_t k = 0; k < gathered.bookmarks.size(); ++k) {
            const Gathered::Bookmark& item = gathered.bookmarks[k];
            Bytes& out = writer.begin(numbers[k]);
            put(out, "<< /Title ");
            hexString(out, item.title);  // as the document wrote it: PDFDocEncoding, or UTF-16 with its mark
            put(out, " /Parent " + std::to_string(outlines) + " 0 R");
            if (k > 0) put(out, " /Prev " + std::to_string(numbers[k - 1]) + " 0 R");
            if (k + 1 < numbers.size()) put(out, " /Next " + std::to_string(numbers[k + 1]) + " 0 R");
            if (item.first && item.last) {
                put(out, " /First ");
                append(out, *item.first);
                put(out, " /Last ");
                append(out, *item.last);
            }
            if (item.count != 0) put(out, " /Count " + std::to_string(item.count));
            put(out, " /Dest [" + std::to_string(item.page) + " 0 R /Fit] >>");
            writer.end();
            visible = checked::add<int64_t>(visible, 1 + std::max<int64_t>(item.count, 0)).value_or(INT64_MAX);
        }
        Bytes& out = writer.begin(outlines);
        put(out, "<< /Type /Outlines /First " + std::to_string(numbers.front()) + " 0 R /Last " +
                     std::to_string(numbers.back()) + " 0 R /Count " + std::to_string(visible) + " >>");
        writer.end();
        put(catalog, " /Outlines " + std::to_string(outlines) + " 0 R");
    }
    if (!gathered.dests.empty()) {
        const int64_t number = writer.reserve();
        Bytes& out = writer.begin(number);
        put(out, "<<");
        for (const auto& [key, value] : gathered.dests) {
            out.push_back(' ');
            PDFCopier::name(key, out);
            out.push_back(' ');
            append(out, value);
        }
        put(out, " >>");
        writer.end();
        put(catalog, " /Dests " + std::to_string(number) + " 0 R");
    }
    if (!gathered.namedDests.empty()) {
        // One leaf holds every name, in the byte order a names tree keeps.
        const int64_t number = writer.reserve();
        Bytes& out = writer.begin(number);
        put(out, "<< /Names [");
        bool first = true;
        for (const auto& [key, value] : gathered.namedDests) {
            if (!first) out.push_back(' ');
            first = false;
            hexString(out, key);
            out.push_back(' ');
            append(out, value);
        }
        put(out, "] >>");
        writer.end();
        put(catalog, " /Names << /Dests " + std::to_string(number) + " 0 R >>");
    }
    if (gathered.hasForm) {
        const int64_t number = writer.reserve();
        Bytes& out = writer.begin(number);
        put(out, "<< /Fields [");
        append(out, gathered.fields);
        put(out, "]");
        if (!gathered.calculationOrder.empty()) {
            put(out, " /CO [");
            append(out, gathered.calculationOrder);
            put(out, "]");
        }
        if (gathered.defaultAppearance) {
            put(out, " /DA ");
            append(out, *gathered.defaultAppearance);
        }
        if (!gathered.resources.empty()) {
            put(out, " /DR <<");
            for (const auto& [kind, entries] : gathered.resources) {
                out.push_back(' ');
                PDFCopier::name(kind, out);
                put(out, " <<");
                for (const auto& [name, value] : entries) {
                    out.push_back(' ');
                    PDFCopier::name(name, out);
                    out.push_back(' ');
                    append(out, value);
                }
                put(out, " >>");
            }
            put(out, " >>");
        }
        if (gathered.askedForAppearances && !gathered.keptAppearances) put(out, " /NeedAppearances true");
        if (gathered.quadding) {
            put(out, " /Q ");
            append(out, *gathered.quadding);
        }
        if (gathered.signatureFlags != 0) put(out, " /SigFlags " + std::to_string(gathered.signatureFlags));
        put(out, " >>");
        writer.end();
        put(catalog, " /AcroForm " + std::to_string(number) + " 0 R");
    }
    if (gathered.optionalContent) {
        const Gathered::OptionalContent& content = *gathered.optionalContent;
        const int64_t number = writer.reserve();
        Bytes& out = writer.begin(number);
        const auto array = [&](const char* key, const Bytes& items) {
            put(out, key);
            put(out, " [");
            append(out, items);
            put(out, "]");
        };
        put(out, "<<");
        array(" /OCGs", content.groups);
        put(out, " /D << /BaseState /ON");
        array(" /ON", content.on);
        array(" /OFF", content.off);
        array(" /Order", content.order);
        if (!content.radioButtons.empty()) array(" /RBGroups", content.radioButtons);
        if (!content.locked.empty()) array(" /Locked", content.locked);
        if (!content.usage.empty()) array(" /AS", content.usage);
        put(out, " >> >>");
        writer.end();
        put(catalog, " /OCProperties " + std::to_string(number) + " 0 R");
    }
    put(catalog, " >>");
    return catalog;
}

// Copies document after document into `writer` and finishes the file; `open(i)` gives document i opened, and a
// document that the merge owns is released when its PDFFile goes. With `encrypted`, a document the reader refuses
// as encrypted is left out and its index added there; the merge fails only when it leaves out every one.
// `titleFor(kept)` gives the title from the indexes of the documents merged. Returns the number of pages.
template <typename Open, typename Title>
int64_t mergeInto(Writer& writer, size_t count, Open open, Title titleFor, std::vector<size_t>* encrypted = nullptr) {
    if (count == 0) throw PDFError::malformed("nothing to combine");
    Gathered gathered;
    std::vector<size_t> kept;
    int64_t expectedPages = 0;
    for (size_t i = 0; i < count; ++i) {
        bool opened = false;
        writer.setDocument(i);
        try {
            PDFFile file = open(i);
            opened = true;
            // A page tree beyond what the reader walks would lose its last pages without a word.
            (void)file.pages();
            if (file.pageTreeCut()) throw PDFError::malformed("its page tree is larger than the reader reads");
            const size_t before = gathered.pages.size();
            addDocument(file, writer, gathered, kept.size());
            if (gathered.pages.size() - before != file.pages().size()) {
                throw PDFError::malformed("its pages could not all be copied");
            }
            expectedPages = checked::add<int64_t>(expectedPages, static_cast<int64_t>(file.pages().size()))
                                .value_or(INT64_MAX);
        } catch (const DocumentError&) {
            throw;
        } catch (const PDFError& error) {
            // Only opening refuses an encrypted document, before anything of it is written.
            if (opened || encrypted == nullptr || error.kind() != PDFError::Kind::encrypted) {
                throw DocumentError(error, i);
            }
            encrypted->push_back(i);
            continue;
        }
        kept.push_back(i);
    }
    writer.setDocument(std::nullopt);
    if (kept.empty()) throw PDFError::encrypted();
    // Every page of every document once: as many pages as the documents have, each its own object.
    if (static_cast<int64_t>(std::set<int64_t>(gathered.pages.begin(), gathered.pages.end()).size()) != expectedPages) {
        throw PDFError::malformed("the combined PDF would not have every page of every document");
    }

    const std::vector<int64_t>& pageNumbers = gathered.pages;
    const Bytes catalog = writeCatalog(writer, gathered);
    std::string tree = "<< /Type /Pages /Kids [";
    for (size_t i = 0; i < pageNumbers.size(); ++i) {
        if (i != 0) tree += ' ';
        tree += std::to_string(pageNumbers[i]) + " 0 R";
    }
    tree += "] /Count " + std::to_string(pageNumbers.size()) + " >>";

    const std::optional<std::string> title = titleFor(kept);
    const int64_t info = writer.reserve();
    Bytes& out = writer.begin(info);
    put(out, "<< /Producer (Tarnix)");
    if (title && !title->empty()) {
        put(out, " /Title ");
        put(out, PDFWriter::pdfString(*title));
    }
    put(out, " >>");
    writer.end();
    writer.finish(catalog, tree, info);
    return static_cast<int64_t>(pageNumbers.size());
}

template <typename Open>
Bytes mergeWith(size_t count, size_t totalBytes, Open open, const std::optional<std::string>& title) {
    if (count == 0) throw PDFError::malformed("nothing to combine");
    Writer writer;
    // The output is about as large as the inputs; growing into it in one piece avoids copies on the way.
    writer.reserveHint(totalBytes + totalBytes / 8 + 4096);
    mergeInto(writer, count, open, [&](const std::vector<size_t>&) { return title; });
    return writer.data();
}

// A regular file's bytes, read through a descriptor (opened without following a link or waiting on a FIFO), into
// `buffer`, which is reused from one input to the next: it grows to the largest input and no further, and is
// cleared by the kernel only once. `path` names the file in errors.
std::span<const uint8_t> readInput(const FileDescriptor& fd, const std::filesystem::path& path, Bytes& buffer) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) failWith("cannot read", path, errno);
    if (!S_ISREG(info.st_mode)) failWith("not a regular file", path, EINVAL);
    if (static_cast<uint64_t>(info.st_size) > kMaxInputBytes) failWith("too large", path, EFBIG);
    const size_t size = static_cast<size_t>(info.st_size);
    if (buffer.size() < size) buffer.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd.get(), buffer.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith("cannot read", path, errno);
        }
        if (n == 0) break;  // cut short while read: what is there is the document
        got += static_cast<size_t>(n);
    }
    return std::span<const uint8_t>(buffer.data(), got);
}

std::span<const uint8_t> readInput(const std::filesystem::path& path, Bytes& buffer) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) failWith("cannot open", path, errno);
    return readInput(fd, path, buffer);
}

}  // namespace

Bytes merge(std::span<const std::span<const uint8_t>> documents, const std::optional<std::string>& title) {
    size_t total = 0;
    for (const std::span<const uint8_t>& d : documents) total += d.size();
    return mergeWith(documents.size(), total, [&](size_t i) { return PDFFile(documents[i]); }, title);
}

Bytes merge(const std::vector<Bytes>& documents, const std::optional<std::string>& title) {
    size_t total = 0;
    for (const Bytes& d : documents) total += d.size();
    return mergeWith(
        documents.size(), total, [&](size_t i) { return PDFFile(std::span<const uint8_t>(documents[i])); }, title);
}

Bytes merge(std::vector<Bytes>&& documents, const std::optional<std::string>& title) {
    size_t total = 0;
    for (const Bytes& d : documents) total += d.size();
    return mergeWith(documents.size(), total, [&](size_t i) { return PDFFile(std::move(documents[i])); }, title);
}

namespace {

template <typename Title>
int64_t mergeFilesWith(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                       Title titleFor, mode_t mode, bool durable, std::vector<size_t>* encrypted) {
    if (inputs.empty()) throw PDFError::malformed("nothing to combine");
    const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
    std::string pattern = (folder / ("." + output.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) failWith("cannot create", output, errno);
    const std::filesystem::path partial = pattern;
    try {
        if (::fchmod(fd.get(), mode) != 0) failWith("cannot create", partial, errno);
        Writer writer(fd.get(), partial);
        Bytes buffer;
        const int64_t pages = mergeInto(
            writer, inputs.size(), [&](size_t i) { return PDFFile(readInput(inputs[i], buffer)); }, titleFor,
            encrypted);
        if (durable && ::fsync(fd.get()) != 0) failWith("cannot write", partial, errno);
        if (const int error = fd.close(); error != 0) failWith("cannot write", partial, error);
        if (::rename(partial.c_str(), output.c_str()) != 0) failWith("cannot rename", output, errno);
        // The new name is on disk only once the folder is.
        if (durable) {
            FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (directory) ::fsync(directory.get());
        }
        return pages;
    } catch (...) {
        ::unlink(partial.c_str());
        throw;
    }
}

}  // namespace

int64_t mergeFiles(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                   const std::optional<std::string>& title, mode_t mode, bool durable) {
    return mergeFilesWith(inputs, output, [&](const std::vector<size_t>&) { return title; }, mode, durable, nullptr);
}

FilesMerged mergeFilesLeavingOutEncrypted(
    const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
    const std::function<std::optional<std::string>(const std::vector<size_t>& kept)>& title, mode_t mode,
    bool durable) {
    FilesMerged result;
    result.pages = mergeFilesWith(inputs, output, title, mode, durable, &result.encrypted);
    return result;
}

FilesMerged mergeIntoFileLeavingOutEncrypted(
    size_t count, const std::function<FileDescriptor(size_t index)>& open, int output,
    const std::filesystem::path& outputName,
    const std::function<std::optional<std::string>(const std::vector<size_t>& kept)>& title) {
    if (count == 0) throw PDFError::malformed("nothing to combine");
    FilesMerged result;
    Writer writer(output, outputName);
    Bytes buffer;
    result.pages = mergeInto(
        writer, count,
        [&](size_t i) {
            const FileDescriptor input = open(i);
            return PDFFile(readInput(input, "document " + std::to_string(i + 1), buffer));
        },
        title, &result.encrypted);
    return result;
}

std::optional<int64_t> pageCount(std::span<const uint8_t> document) {
    try {
        PDFFile file(document);
        const auto pages = static_cast<int64_t>(file.pages().size());
        if (file.pageTreeCut()) return std::nullopt;
        return pages;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace tarnix::PDFMerger
