// One PDF document held in memory: its objects, decoded streams and pages. The reader does not need the
// cross-reference sections; it finds every object definition by scanning the file, so damaged files, appended
// updates and missing tables open as well as clean ones. Where the sections can be read, they only say which
// of the definitions found is an object's newest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "conversion/image_pdf_writer.h"
#include "conversion/pdf_object.h"
#include "conversion/pdf_parser.h"
#include "conversion/pdf_security.h"

namespace tarnix {

// One instance per document and per use; it fills caches while it is read, so one thread at a time.
// Hostile files end in bounded time and memory: reference following, nested loads, the page walk, stream
// decoding and the decoded object streams each have a limit below.
class PDFFile {
public:
    // The most bytes one stream may decode to.
    static constexpr int64_t maxStreamBytes = 268'435'456;
    // Reference chains and nested object loads stop after this many steps.
    static constexpr int kMaxLookups = 32;
    // The page walk looks at most at this many levels and nodes.
    static constexpr int kMaxTreeDepth = 64;
    static constexpr int64_t kMaxTreeNodes = 100'000;
    // A stream may name at most this many filters; real producers use one or two.
    static constexpr size_t kMaxFilters = 16;
    // All object streams of one document together may decode to at most this many bytes; each one is decoded
    // once and kept.
    static constexpr int64_t kMaxObjectStreamBytes = maxStreamBytes;

    // One page with the attributes it inherits from the page tree.
    struct Page {
        // The page's own dictionary exactly as written (inherited attributes are not merged in). Never null.
        std::shared_ptr<const PDFObject::Dict> dict;
        // The Resources that apply to the page (own or inherited, references followed); empty when none.
        // Never null.
        std::shared_ptr<const PDFObject::Dict> resources;
        // Normalised (x, y the smaller corner, width and height not negative); US Letter when unusable.
        PDFRect mediaBox{0, 0, 612, 792};
        // Degrees, 0 to 359.
        int rotate = 0;
        // The CropBox that applies to the page (own or inherited), normalised; absent when none is usable.
        std::optional<PDFRect> cropBox;
        // The same boxes as arrays [x1 y1 x2 y2] of the numbers the file wrote (integers stay integers, reals
        // keep their value exactly), corners put in order; what a copy of the page writes. The media box array
        // is [0 0 612 792] when the file gives none that is usable.
        PDFObject mediaBoxArray;
        std::optional<PDFObject> cropBoxArray;
        // The number of the object the page tree refers to for this page; absent for a page written directly
        // inside its parent's "Kids". Links and destinations name a page by this number.
        std::optional<int64_t> number;
    };

    // What to do with an encrypted file: refuse it, or read it when the empty password opens it (a file with
    // an owner password only), its strings and streams then decrypted as they are loaded.
    enum class Encrypted { refuse, emptyPassword };

    // Both throw PDFError::notPDF (no "%PDF-" within the first 1029 bytes), PDFError::encrypted (an encrypted
    // file refused, or one whose security handler this reader lacks) or, reading with the empty password,
    // PDFError::passwordNeeded (a file that opens only with its user password).
    // Reads the bytes where they are, without a copy (a document is held once, by whoever received it): they
    // must stay alive and unchanged while this PDFFile is used. A Bytes lvalue is read this way too.
    explicit PDFFile(std::span<const uint8_t> data, Encrypted encrypted = Encrypted::refuse);
    // Takes over a buffer handed in by move or as a temporary, which then lives as long as this PDFFile.
    explicit PDFFile(Bytes&& data, Encrypted encrypted = Encrypted::refuse);

    // Whether the file was encrypted (and is read decrypted).
    bool wasEncrypted() const { return security_ != nullptr; }

    PDFFile(const PDFFile&) = delete;
    PDFFile& operator=(const PDFFile&) = delete;

    // The whole file, unchanged. Stream data of kind range are offsets into it.
    std::span<const uint8_t> bytes() const { return bytes_; }

    // The pages in order, built on first use.
    const std::vector<Page>& pages();
    // Whether the page walk stopped at its node limit with nodes of the tree left unread: pages() then lacks
    // those pages. Known once pages() was asked for.
    bool pageTreeCut() const { return pageTreeCut_; }

    // The document catalog: the newest trailer's "Root" that is a dictionary, else the last object typed
    // "Catalog"; null when there is none.
    std::shared_ptr<const PDFObject::Dict> catalog();

    // The object with this number (generations play no part), or nothing.
    std::optional<PDFObject> object(int64_t number);

    // The value with references followed (at most kMaxLookups); nothing when a lookup finds nothing.
    std::optional<PDFObject> resolve(const std::optional<PDFObject>& value);
    std::optional<PDFObject> resolve(const PDFObject* value);
    // The entry `key` of a dictionary, resolved; nothing when it is missing or does not resolve.
    std::optional<PDFObject> resolve(const PDFObject::Dict& dict, const std::string& key);

    // The value resolved, then its dictionary (a stream gives its dictionary); null when it has none.
    std::shared_ptr<const PDFObject::Dict> dict(const std::optional<PDFObject>& value);

    // A stream's encoded bytes; a range is clamped to the file.
    Bytes rawData(const PDFStreamData& data) const;
    // The same bytes where they are (in the file or in `data`), without a copy.
    std::span<const uint8_t> rawBytes(const PDFStreamData& data) const;

    // The names of the stream's filters in order (entries that are no name are left out).
    std::vector<std::string> filterNames(const PDFObject::Dict& dict);

    // Exactly `count` entries: the decoding parameters of each filter, or nothing.
    std::vector<std::shared_ptr<const PDFObject::Dict>> decodeParms(const PDFObject::Dict& dict, size_t count);

    // The stream's decoded bytes, leaving the last filter undone when its name is in `keepLast`. FlateDecode
    // and LZWDecode (with PNG predictors), ASCII85Decode, ASCIIHexDecode, RunLengthDecode and the identity
    // Crypt filter are decoded, under their full and abbreviated names, in any chain; image codecs (DCT, JPX,
    // JBIG2, CCITTFax) are not. Throws PDFError::unsupportedFilter, PDFError::malformed ("too many filters",
    // or damaged ASCII data) and Zlib::Failure (also when a filter other than Flate passes the limit).
    Bytes decodedData(const PDFObject::Dict& dict, const PDFStreamData& data,
                      const std::set<std::string>& keepLast = {});
    // The same, each filter's output limited to `limit` bytes rather than maxStreamBytes (a Zlib::Failure
    // inflateOutputTooLarge past it).
    Bytes decodedData(const PDFObject::Dict& dict, const PDFStreamData& data, const std::set<std::string>& keepLast,
                      int64_t limit);

    // Undoes a predictor described by `parms`. A row is never wider than `data`: a single short row is cut to
    // it rather than completed to the width "Columns" asks for. Throws PDFError::unsupportedFilter("predictor N").
    static Bytes unpredict(const Bytes& data, const PDFObject::Dict& parms, PDFFile& file);

    // The page's content streams decoded and joined, each followed by a line feed; empty without contents;
    // nothing when a content stream is missing or cannot be decoded (or all of them together would pass
    // maxStreamBytes).
    std::optional<Bytes> contents(const Page& page);
    // The same within `limit` bytes (at most maxStreamBytes) in place of maxStreamBytes.
    std::optional<Bytes> contents(const Page& page, int64_t limit);

    // A rectangle array [x1 y1 x2 y2], normalised; nothing unless it holds exactly four numbers.
    std::optional<PDFRect> rect(const std::optional<PDFObject>& value);
    // The same rectangle as an array of its four numbers as written (references followed), each pair put in
    // ascending order; nothing unless it holds exactly four numbers.
    std::optional<PDFObject> rectArray(const std::optional<PDFObject>& value);

    // The object and generation numbers written just before "obj" at index `before`.
    static std::optional<std::pair<int64_t, int64_t>> scanNumber(int64_t before, std::span<const uint8_t> bytes);

    // The bytes of decoded object streams kept so far (each object stream is decoded at most once).
    int64_t objectStreamBytes() const { return objectStreamBytes_; }

    // The dictionaries of cross-reference streams, then the "trailer" dictionaries, each in file order.
    const std::vector<std::shared_ptr<const PDFObject::Dict>>& trailers() const { return trailers_; }

private:
    struct Location {
        int64_t stream = 0;
        int64_t index = 0;
    };
    // An object stream decoded once: its data and the (object number, offset) pairs of its header.
    struct ObjectStream {
        Bytes data;
        std::optional<int64_t> first;  // absent when "First" gives no number
        std::vector<std::pair<int64_t, int64_t>> pairs;
    };

    void open(Encrypted encrypted);
    void scan();
    // The value of a definition of object `number` read from the file, its strings and stream data decrypted.
    PDFObject decrypted(const PDFObject& value, int64_t number, int64_t generation, bool top);
    std::optional<PDFObject> loadObject(int64_t number);
    std::optional<PDFObject> objectFromStream(int64_t stream, int64_t index);
    const ObjectStream* objectStream(int64_t stream);
    void loadPages();
    void walk(const std::shared_ptr<const PDFObject::Dict>& node, std::optional<int64_t> nodeNumber,
              const PDFObject::Dict& inherited, int depth, std::vector<int64_t>& ancestors, int64_t& counter);

    Bytes owned_;                     // empty when the bytes are read where the caller keeps them
    std::span<const uint8_t> bytes_;  // the document: owned_ or the caller's bytes
    std::map<int64_t, int64_t> offsets_;
    std::map<int64_t, PDFObject> cache_;
    std::set<int64_t> unreadable_;  // definitions that fail to parse, whatever is being resolved
    std::map<int64_t, Location> compressed_;
    std::vector<std::shared_ptr<const PDFObject::Dict>> trailers_;
    std::set<int64_t> resolving_;
    std::map<int64_t, std::shared_ptr<const ObjectStream>> objectStreams_;  // null: unusable
    int64_t objectStreamBytes_ = 0;
    std::optional<std::vector<Page>> pages_;
    bool pageTreeCut_ = false;
    std::shared_ptr<const PDFSecurity> security_;  // null for a file that is not encrypted
    std::optional<int64_t> encryptNumber_;          // the encryption dictionary's object, never decrypted
};

}  // namespace tarnix
