// Reading a PDF's cross-reference sections (tables and streams, from the last "startxref" back along /Prev):
// which definition of each object is its newest. The file reader finds definitions by scanning and uses these
// sections only to choose among them, so a file whose sections cannot be read still opens by the scan alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "conversion/pdf_object.h"

namespace tarnix::PDFCrossReference {

// One entry of a section.
struct Entry {
    enum class Kind : uint8_t { free, offset, compressed };

    int64_t number = 0;
    Kind kind = Kind::free;
    int64_t offset = 0;  // offset: where the definition "N G obj" starts
    int64_t stream = 0;  // compressed: the number of the object stream that holds the object
    int64_t index = 0;   // compressed: the object's place in that stream's header, from 0

    bool operator==(const Entry&) const = default;
};

// Real files have one section per saved update and a few million objects at the very most; a hostile chain
// of sections, or a stream of one-byte entries, stops here.
inline constexpr int kMaxSections = 1024;
inline constexpr size_t kMaxEntries = size_t{1} << 21;
// All cross-reference streams of one file together decode to at most this many bytes.
inline constexpr int64_t kMaxStreamBytes = 268'435'456;

// Decodes a stream's data to at most `limit` bytes; nothing when it cannot.
using Decoder = std::function<std::optional<Bytes>(const PDFObject::Stream& stream, int64_t limit)>;

// The entries of every section that can be read, newest section first and each section's entries in the
// order written, so the first entry of an object number is its newest. A hybrid file's table section is
// followed by the cross-reference stream its trailer names (/XRefStm), then by the older sections. Reading
// stops at a section that cannot be read, that was read before, or past a limit, keeping what came before:
// those sections are still the newest. Empty when the newest section cannot be read.
std::vector<Entry> read(std::span<const uint8_t> bytes, const Decoder& decode);

// The index just after "obj" when a definition of object `number` ("number generation obj") starts at
// `offset` (whitespace before it allowed); nothing otherwise.
std::optional<int64_t> definitionAt(std::span<const uint8_t> bytes, int64_t offset, int64_t number);

}  // namespace tarnix::PDFCrossReference
