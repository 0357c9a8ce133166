// The console writer: whole lines, one write each, serialized across threads.
#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tarnix::console {

namespace {

Settings current;

// Guards the descriptors while a line is written: a write to a pipe or a terminal may be partial, and the rest
// of a line must follow it before another thread's line begins.
std::mutex& writeLock() {
    static std::mutex lock;
    return lock;
}

void appendHex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
}

// The length of the well-formed UTF-8 sequence at `i` (no overlong forms, no surrogates, at most U+10FFFF),
// or 0.
size_t sequenceLength(std::string_view text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    }
    return length;
}

std::string escapeText(std::string_view text, bool keepLineFeeds) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && !(keepLineFeeds && byte == '\n')) || byte == 0x7f) {
                appendHex(out, byte);
            } else {
                out.push_back(static_cast<char>(byte));
            }
            ++i;
            continue;
        }
        const size_t length = sequenceLength(text, i);
        if (length == 0) {
            appendHex(out, byte);
            ++i;
        } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // U+0080 to U+009F: C1 controls, which some terminals obey as escape sequences.
            appendHex(out, byte);
            appendHex(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

void writeWhole(int fd, std::string whole) {
    if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
    std::lock_guard guard(writeLock());
    size_t written = 0;
    while (written < whole.size()) {
        const ssize_t n = ::write(fd, whole.data() + written, whole.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

void writeLine(int fd, std::string_view text) { writeWhole(fd, escapeText(text, true)); }

}  // namespace

std::string escaped(std::string_view text) { return escapeText(text, false); }

void configure(const Settings& settings) { current = settings; }

const Settings& settings() { return current; }

void line(std::string_view text) { writeLine(current.outputFD, text); }

void data(std::string_view text) { writeWhole(current.outputFD, std::string(text)); }

void note(std::string_view text) {
    if (!current.quiet) writeLine(current.outputFD, text);
}

void error(std::string_view text) { writeLine(current.errorFD, text); }

}  // namespace tarnix::console
