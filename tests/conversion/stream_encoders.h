// Encoders for the PDF stream filters the reader decodes besides Flate, written plainly from the filters'
// definitions so that tests can make streams the way other producers do (reportlab writes page content as
// ASCII85 over Flate, old producers LZW, scanners RunLength).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/bytes.h"

namespace tarnix::test {

inline std::string ascii85Encoded(const Bytes& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 4) {
        const size_t n = std::min<size_t>(4, data.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) group = group << 8 | (k < n ? data[i + k] : 0);
        if (n == 4 && group == 0) {
            out += 'z';
            continue;
        }
        char digits[5];
        for (int k = 4; k >= 0; --k) {
            digits[k] = static_cast<char>('!' + group % 85);
            group /= 85;
        }
        out.append(digits, n + 1);
        if (out.size() % 80 < 5) out += '\n';  // producers break lines; the decoder skips the breaks
    }
    return out + "~>";
}

inline std::string asciiHexEncoded(const Bytes& data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
        out += ' ';
    }
    return out + ">";
}

// The code width follows the table the decoder holds when it reads the code: it widens when that table
// reaches 511, 1023 and 2047 entries with `earlyChange`, one entry later without. The table starts again
// before it is full.
inline Bytes lzwEncoded(const Bytes& data, bool earlyChange = true) {
    Bytes out;
    uint32_t buffer = 0;
    int bits = 0;
    int decoderNext = 258;  // entries of the decoder's table when it reads the code being written
    bool first = true;      // the first code after a clear adds no entry
    auto emit = [&](int code) {
        const int size = decoderNext + (earlyChange ? 1 : 0);
        const int width = size >= 2048 ? 12 : size >= 1024 ? 11 : size >= 512 ? 10 : 9;
        buffer = buffer << width | static_cast<uint32_t>(code);
        bits += width;
        while (bits >= 8) {
            out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
        if (code == 256) {
            decoderNext = 258;
            first = true;
        } else if (first) {
            first = false;
        } else {
            ++decoderNext;
        }
    };
    std::map<Bytes, int> table;
    int next = 258;
    auto reset = [&] {
        table.clear();
        for (int k = 0; k < 256; ++k) table[Bytes{static_cast<uint8_t>(k)}] = k;
        next = 258;
    };
    reset();
    emit(256);
    Bytes word;
    for (uint8_t b : data) {
        Bytes longer = word;
        longer.push_back(b);
        if (table.count(longer) != 0) {
            word = std::move(longer);
            continue;
        }
        emit(table[word]);
        table[longer] = next++;
        word = Bytes{b};
        if (next >= 4000) {
            emit(table[word]);
            word.clear();
            emit(256);
            reset();
        }
    }
    if (!word.empty()) emit(table[word]);
    emit(257);
    if (bits > 0) out.push_back(static_cast<uint8_t>(buffer << (8 - bits)));
    return out;
}

inline Bytes runLengthEncoded(const Bytes& data) {
    Bytes out;
    size_t i = 0;
    while (i < data.size()) {
        size_t run = 1;
        while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(data[i]);
            i += run;
            continue;
        }
        size_t literal = 1;
        while (i + literal < data.size() && literal < 128 &&
               !(i + literal + 1 < data.size() && data[i + literal] == data[i + literal + 1])) {
            ++literal;
        }
        out.push_back(static_cast<uint8_t>(literal - 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + literal));
        i += literal;
    }
    out.push_back(128);
    return out;
}

}  // namespace tarnix::test
