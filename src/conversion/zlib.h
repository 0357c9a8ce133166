// The library's thin layer over zlib: one-shot deflate and inflate (zlib format), an incremental
// compressor and CRC-32.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace tarnix {

namespace Zlib {

// zlib's failure with its return code; its text is "zlib <operation> failed (<code>)".
class Failure : public Error {
public:
    enum class Operation {
        deflateInit,
        deflate,
        inflateInit,
        inflate,
        inflateOutputTooLarge,  // code is always -4 (Z_MEM_ERROR)
    };

    Failure(int32_t code, Operation operation);

    // "deflateInit", "deflate", "inflateInit", "inflate" or "inflate (output too large)".
    static std::string operationName(Operation operation);

    int32_t code;
    Operation operation;
};

// The whole input as one complete zlib stream.
Bytes deflate(std::span<const uint8_t> data, int32_t level);

// The whole input as one complete zlib stream, compressed in pieces of kParallelPieceBytes on up to
// `threads` threads at once: this thread and the process's compressor threads, which start on the first call
// (compressionThreads() - 1 of them) and are kept, each with its compressor, for the next call. Each piece
// after the first starts from the 32 KiB before it as its dictionary and all but the last end on a byte
// boundary, so the pieces join into one stream that any inflater reads, within a fraction of a percent of
// deflate()'s size. Input of two pieces or less is compressed by deflate() on this thread. The bytes depend
// only on the input and the level, never on `threads`: a document converted again on a busier computer, or
// with fewer processors, comes out the same.
inline constexpr size_t kParallelPieceBytes = size_t{1} << 20;
Bytes deflateParallel(std::span<const uint8_t> data, int32_t level, unsigned threads);

// The same stream as deflateParallel, left in its pieces (the zlib header in the first, the checksum in the
// last), so that a writer can put them where they go without joining them first.
struct PiecedStream {
    std::vector<Bytes> pieces;
    size_t size = 0;  // all pieces together
};
PiecedStream deflateInPieces(std::span<const uint8_t> data, int32_t level, unsigned threads);

// How many threads deflateParallel should use here: the processors this process may run on, at most 8.
unsigned compressionThreads();

// The content of one zlib stream, never more than `limit` bytes (else Failure inflateOutputTooLarge).
// A stream cut short gives what was decoded before the cut; bytes after the stream's end are ignored.
Bytes inflate(std::span<const uint8_t> data, int64_t limit);

// zlib's CRC-32 of the bytes, continuing from `initial` (0 starts a new checksum).
uint32_t crc32(std::span<const uint8_t> data, uint32_t initial);

}  // namespace Zlib

// An incremental zlib compressor. Copies share one stream; the stream is ended when the last copy goes,
// finished or not. Used for one stream by one thread at a time; after finish() it takes no more input.
class Deflater {
public:
    explicit Deflater(int32_t level);

    // Feeds more input; returns the compressed bytes produced so far (often none).
    Bytes add(std::span<const uint8_t> data);
    // Flushes and ends the stream; every add() result followed by this one is one complete zlib stream.
    Bytes finish();

private:
    class Box;
    std::shared_ptr<Box> box;
};

}  // namespace tarnix
