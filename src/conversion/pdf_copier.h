// Copies objects of one PDF into a new file being written: each object reached from a copied value gets a new
// number in the new file and is written once, with its stream data copied raw, never decoded.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "conversion/pdf_object.h"

namespace tarnix {

class PDFFile;

// Where the copier writes: a new file whose objects are numbered by the sink.
class PDFObjectSink {
public:
    virtual ~PDFObjectSink() = default;
    // A new object number.
    virtual int64_t reserve() = 0;
    // Starts the body of object `number`; the copier appends the body and then calls end().
    virtual Bytes& begin(int64_t number) = 0;
    virtual void end() = 0;
    // Appends a stream's raw bytes to the body being written, `out`; a sink that writes to a file may send large
    // ones there directly rather than through `out`.
    virtual void appendRaw(Bytes& out, std::span<const uint8_t> raw) { out.insert(out.end(), raw.begin(), raw.end()); }
};

// One copier per source document: an object shared by several copied values is copied once. Pages, page-tree
// nodes and catalogs are never copied (a reference to one becomes null): the new file has its own. A writer
// that makes a new page for an old one says so with mapTo(), and references to the old page then name the new.
class PDFCopier {
public:
    PDFCopier(PDFFile& file, PDFObjectSink& sink) : file_(file), sink_(sink) {}

    // Writes `value` to `out` in PDF syntax; references become references to the new numbers of the objects,
    // which are queued to be written by drain(). Dictionary entries whose keys are in `skipping` are left out
    // of a top-level dictionary.
    void serialize(const PDFObject& value, const std::set<std::string>* skipping, Bytes& out);
    // The entries of a dictionary, each preceded by a blank, keys in ascending byte order.
    void entries(const PDFObject::Dict& dict, const std::set<std::string>* skipping, Bytes& out);
    // References to source object `source` become references to `target`, which the caller writes; the source
    // object itself is not copied. No effect when `source` was met already.
    void mapTo(int64_t source, int64_t target) { map_.emplace(source, target); }
    // The pages the caller writes itself, by source object number: a reference to one of them gets a new
    // number the first time it is met (a link to a later page included), which the caller then writes with
    // pageNumber(). Pages not listed here stay uncopied as before.
    void writesPages(std::set<int64_t> pages) { ownPages_ = std::move(pages); }
    // The new number of a page listed with writesPages(): the one references already use, or a fresh one.
    int64_t pageNumber(int64_t source);
    // Named destinations that have another name in the new file, by their bytes: links, bookmarks and go-to
    // actions that use an old name ("Dest", or "D" of a "GoTo" action) are written with the new one, whether they
    // give it as a name or as a string (and each keeps its kind).
    void renameDestinations(std::map<Bytes, Bytes> names) { renamedDestinations_ = std::move(names); }
    // Form fonts that have another name in the new file: the font names of every default appearance ("DA")
    // written are changed to match.
    void renameFonts(std::map<std::string, std::string> names) { renamedFonts_ = std::move(names); }
    // Entries the dictionary of source object `source` gets where it has none of its own, when it is written.
    void amend(int64_t source, const std::string& key, PDFObject value) {
        amendments_[source].insert_or_assign(key, std::move(value));
    }
    // A default appearance string with its font names (the operand of "Tf") changed as `names` says.
    static Bytes renamedFontsIn(const Bytes& appearance, const std::map<std::string, std::string>& names);
    // Writes every object queued so far, and those they reach, each as one object of the sink. Must not be
    // called while another object's body is open.
    void drain();

    // A name from its bytes, with "#" escapes where PDF syntax needs them.
    static void name(std::string_view text, Bytes& out);
    // A real number with as many digits as give the same value back when read.
    static void real(double value, Bytes& out);

private:
    std::optional<int64_t> reference(int64_t source);
    // Writes the destination `value` (a name or a string, or a reference to one) under its new name; false, and
    // nothing written, when it keeps its name.
    bool renameDestination(const PDFObject& value, Bytes& out);

    PDFFile& file_;
    PDFObjectSink& sink_;
    std::map<int64_t, std::optional<int64_t>> map_;
    std::deque<std::pair<int64_t, int64_t>> queue_;
    std::set<int64_t> ownPages_;
    std::map<Bytes, Bytes> renamedDestinations_;
    std::map<std::string, std::string> renamedFonts_;
    std::map<int64_t, PDFObject::Dict> amendments_;
};

}  // namespace tarnix
