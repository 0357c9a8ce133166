/*
 * Turns ASCII85, ASCIIHex, LZW and run-length data back into bytes, with no state kept between
 * calls. A decoder builds its own Output from the caller's limit, appends to it while scanning the
 * input, and moves the buffer out at the end. Single bytes go through push(), which checks the
 * limit itself; bulk writes call room() first and then grow the buffer through bytes(). The two
 * text decoders throw on malformed input, while the LZW and run-length ones stop and return what
 * they have.
 */
#include "conversion/pdf_filters.h"

#include <algorithm>
#include <vector>

#include "conversion/pdf_object.h"
#include "conversion/pdf_parser.h"
#include "conversion/zlib.h"

namespace tarnix::PDFFilters {
namespace {

// Appends `count` bytes only while the output stays within `limit`.
class Output {
public:
    explicit Output(int64_t limit) : limit_(limit < 0 ? 0 : limit) {}

    void room(int64_t count) {
        // The size never passes limit_, so the subtraction cannot go negative, and comparing this
        // way avoids a sum that could overflow.
        if (count > limit_ - static_cast<int64_t>(bytes_.size())) {
            throw Zlib::Failure(-4, Zlib::Failure::Operation::inflateOutputTooLarge);
        }
    }
    void push(uint8_t b) {
        room(1);
        bytes_.push_back(b);
    }
    // Writing through this reference bypasses the limit, so room() must be called first with the
    // full count.
    Bytes& bytes() { return bytes_; }

private:
    int64_t limit_;
    Bytes bytes_;
};

int hexValue(uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

}  // namespace

Bytes ascii85(std::span<const uint8_t> data, int64_t limit) {
    Output out(limit);
    // Five digits can reach 85^5 - 1 = 4437053124, more than 32 bits hold, so the wider type lets
    // flush() see the excess.
    uint64_t group = 0;
    int count = 0;
    // Turns `digits` characters (2 to 5) into digits - 1 bytes, highest first. "5l" has digits 20
    // and 75: padded with 84s the group is 1090685999, whose top byte is 65 ('A'); padding with
    // zeros would give 64.
    auto flush = [&](int digits) {
        // A short group stands for its bytes followed by the largest digits.
        for (int k = digits; k < 5; ++k) group = group * 85 + 84;
        if (group > 0xFFFFFFFFull) throw PDFError::malformed("ASCII85 data out of range");
        for (int k = 0; k < digits - 1; ++k) out.push(static_cast<uint8_t>(group >> (24 - 8 * k)));
        group = 0;
        count = 0;
    };
    for (size_t i = 0; i < data.size(); ++i) {
        const uint8_t b = data[i];
        if (PDFParser::isWhitespace(b)) continue;
        if (b == '~') break;  // the end marker "~>"
        // Shorthand for four zero bytes, valid only between groups; inside one, 'z' falls through
        // to the alphabet check and throws.
        if (b == 'z' && count == 0) {
            out.room(4);
            for (int k = 0; k < 4; ++k) out.bytes().push_back(0);
            continue;
        }
        if (b < '!' || b > 'u') throw PDFError::malformed("ASCII85 data holds a byte outside its alphabet");
        group = group * 85 + static_cast<uint64_t>(b - '!');
        if (++count == 5) flush(5);
    }
    if (count == 1) throw PDFError::malformed("ASCII85 data ends inside a group");
    if (count > 1) flush(count);
    return std::move(out.bytes());
}

Bytes asciiHex(std::span<const uint8_t> data, int64_t limit) {
    Output out(limit);
    // The pending first digit of a pair, or -1 when the next digit starts a new one.
    int high = -1;
    for (const uint8_t b : data) {
        if (PDFParser::isWhitespace(b)) continue;
        if (b == '>') break;
        const int value = hexValue(b);
        if (value < 0) throw PDFError::malformed("ASCIIHex data holds a byte that is no hexadecimal digit");
        if (high < 0) {
            high = value;
        } else {
            out.push(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) out.push(static_cast<uint8_t>(high << 4));
    return std::move(out.bytes());
}

Bytes lzw(std::span<const uint8_t> data, bool earlyChange, int64_t limit) {
    constexpr int kClear = 256;
    constexpr int kEnd = 257;
    constexpr int kTableSize = 4096;
    // Entry k is entry prefix[k] followed by the byte last[k]; its first byte and length are kept so that a
    // string is written backwards into place without a walk to find its start.
    std::vector<int16_t> prefix(kTableSize, -1);
    std::vector<uint8_t> last(kTableSize), first(kTableSize);
    std::vector<int32_t> length(kTableSize, 1);
    for (int k = 0; k < 256; ++k) {
        last[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
        first[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
    }
    Output out(limit);
    const int early = earlyChange ? 1 : 0;
    int next = 258;
    int previous = -1;
    uint32_t buffer = 0;
    int bits = 0;
    size_t at = 0;
    for (;;) {
        // The width depends on the entry about to be made: 10 bits start at next = 511 with the
        // early change, at 512 without it.
        const int width = next + early >= 2048 ? 12 : next + early >= 1024 ? 11 : next + early >= 512 ? 10 : 9;
        // At most 11 bits are left over here, so a refill holds at most 19 live bits; older ones
        // shift out of the top or are masked off.
        while (bits < width && at < data.size()) {
            buffer = (buffer << 8) | data[at++];
            bits += 8;
        }
        if (bits < width) break;
        const int code = static_cast<int>((buffer >> (bits - width)) & ((1u << width) - 1));
        bits -= width;
        if (code == kClear) {
            // Old entries need no erasing: codes above `next` are refused, and each slot is
            // rewritten before it can be used again.
            next = 258;
            previous = -1;
            continue;
        }
        if (code == kEnd) break;
        // Only the entry about to be made may be named before it exists: its string is the previous one
        // followed by that one's first byte.
        if (code > next || (code == next && previous < 0)) break;
        // This must come before the length lookup, since `code` may name the entry made here. The
        // first code after a clear adds nothing, and a full table stays as it is while decoding
        // goes on.
        if (previous >= 0 && next < kTableSize) {
            const size_t n = static_cast<size_t>(next);
            prefix[n] = static_cast<int16_t>(previous);
            first[n] = first[static_cast<size_t>(previous)];
            // Codes 65, 258 show the first case: 258 becomes "A" plus its own first byte, so the
            // output is "A" and then "AA".
            last[n] = code == next ? first[static_cast<size_t>(previous)] : first[static_cast<size_t>(code)];
            length[n] = length[static_cast<size_t>(previous)] + 1;
            ++next;
        }
        const int entry = code;
        const int32_t size = length[static_cast<size_t>(entry)];
        out.room(size);
        Bytes& bytes = out.bytes();
        const size_t end = bytes.size() + static_cast<size_t>(size);
        bytes.resize(end);
        size_t pos = end;
        // The chain has exactly `size` links, so `pos` stops at the old end of the output.
        for (int k = entry; k >= 0; k = prefix[static_cast<size_t>(k)]) bytes[--pos] = last[static_cast<size_t>(k)];
        previous = entry;
    }
    return std::move(out.bytes());
}

Bytes runLength(std::span<const uint8_t> data, int64_t limit) {
    Output out(limit);
    size_t at = 0;
    while (at < data.size()) {
        const uint8_t n = data[at++];
        if (n == 128) break;
        if (n < 128) {
            // Lengths 0 to 127 mean 1 to 128 literal bytes, capped at what the input still holds.
            const size_t count = std::min<size_t>(size_t{n} + 1, data.size() - at);
            out.room(static_cast<int64_t>(count));
            out.bytes().insert(out.bytes().end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                               data.begin() + static_cast<std::ptrdiff_t>(at + count));
            at += count;
        } else {
            if (at >= data.size()) break;
            // 129 repeats the next byte 128 times, 255 repeats it twice.
            const size_t count = 257 - size_t{n};
            out.room(static_cast<int64_t>(count));
            out.bytes().insert(out.bytes().end(), count, data[at++]);
        }
    }
    return std::move(out.bytes());
}

}  // namespace tarnix::PDFFilters
