// The standard PDF stream filters that are not zlib: ASCII85, ASCIIHex, LZW and RunLength. Each decoder reads
// the whole input once and never writes more than `limit` bytes: past it, it throws the same Zlib::Failure
// (inflateOutputTooLarge) that inflating does, so every caller's budget treats all filters alike.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace tarnix::PDFFilters {

// Ends at "~>" or at the end of the data. Throws PDFError::malformed for a byte outside the alphabet, a group
// whose value passes 32 bits, or a single character left over.
Bytes ascii85(std::span<const uint8_t> data, int64_t limit);

// Ends at ">" or at the end of the data; an odd last digit counts as followed by 0. White space is skipped;
// any other byte that is no hexadecimal digit throws PDFError::malformed.
Bytes asciiHex(std::span<const uint8_t> data, int64_t limit);

// Codes of 9 to 12 bits, most significant bit first. `earlyChange` (the parameter "EarlyChange", 1 unless
// given) widens the codes one entry early. Data cut short or a code that names no entry yet ends the output
// with what was decoded before it, as a damaged zlib stream does.
Bytes lzw(std::span<const uint8_t> data, bool earlyChange, int64_t limit);

// Ends at the length byte 128 or at the end of the data; a run cut short gives what is there.
Bytes runLength(std::span<const uint8_t> data, int64_t limit);

}  // namespace tarnix::PDFFilters
