// MIME messages with attachments for the e-mail follow-up.
#include "delivery/mail_message.h"

#include <fstream>
#include <stdexcept>

#include "common/random_bytes.h"
#include "common/text.h"
#include "common/time_format.h"
#include "delivery/follow_up.h"

namespace tarnix::MailMessage {
namespace {

namespace fs = std::filesystem;

// Builds a mail message on disk from recipients, a subject and files. write checks the recipients
// before it touches the output, then writes the headers, a short text part, one Base64 part per
// file and the closing boundary. headerText and parameter turn the subject and file names into
// forms a header can carry. Attachments are read in pieces, so memory use does not grow with their
// size.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// RFC 2045 limits encoded lines to 76 characters: 57 bytes of input each.
constexpr size_t kLineInput = 57;
// RFC 2047 encoded words are at most 75 characters; 45 bytes of UTF-8 make 60 Base64 characters plus the
// 12 of "=?UTF-8?B?" and "?=".
constexpr size_t kWordInput = 45;

std::string base64(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left over. The missing bits stay zero and '=' fills up the group: the
    // single byte 0x4D gives indexes 19 and 16, so "TQ==", while two bytes give three characters
    // and one '='.
    if (i < size) {
        uint32_t n = uint32_t{data[i]} << 16;
        if (i + 1 < size) n |= uint32_t{data[i + 1]} << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool isPlainHeaderText(const std::string& text) {
    for (unsigned char c : text) {
        // Control characters count as not plain, so a subject or file name with a line break gets
        // encoded and cannot start a new header line.
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// The subject as one or more encoded words when it is not plain printable ASCII, cut between characters.
std::string headerText(const std::string& text) {
    if (isPlainHeaderText(text) && text.size() <= 900) return text;
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        // The cut steps back while it would land on a UTF-8 continuation byte. For 30 two-byte
        // characters, 60 bytes, it moves from 45 to 44, giving words of 44 and 16 bytes.
        size_t end = std::min(text.size(), at + kWordInput);
        while (end < text.size() && end > at && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
        // Valid UTF-8 has no run of continuation bytes this long; cutting at the full length keeps
        // the loop moving forward.
        if (end == at) end = std::min(text.size(), at + kWordInput);
        if (!out.empty()) out += "\n ";
        out += "=?UTF-8?B?" + base64(reinterpret_cast<const uint8_t*>(text.data() + at), end - at) + "?=";
        at = end;
    }
    return out;
}

// A MIME parameter: quoted when plain ASCII without quotes or backslashes, else RFC 2231 percent-encoded UTF-8.
std::string parameter(const std::string& name, const std::string& value) {
    bool plain = isPlainHeaderText(value);
    for (char c : value) plain = plain && c != '"' && c != '\\';
    if (plain) return name + "=\"" + value + "\"";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    // The star marks the encoded form, and the language between the apostrophes is left empty: the
    // bytes C3 A9 followed by ".pdf" give filename*=UTF-8''%C3%A9.pdf.
    return name + "*=UTF-8''" + encoded;
}

std::string boundary() {
    uint8_t bytes[18];
    fillRandom(bytes);
    // 18 bytes divide evenly by three, so this adds 24 characters without '=' padding. With the
    // prefix that makes 31, within the 70 that MIME allows.
    std::string text = "tarnix-" + base64(bytes, sizeof bytes);
    for (char& c : text) {
        if (c == '+' || c == '/') c = '_';
    }
    return text;
}

}  // namespace

std::string contentType(const fs::path& file) {
    const std::string ext = text::asciiLowercased(file.extension().string());
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".png") return "image/png";
    if (ext == ".urf") return "image/urf";
    if (ext == ".pwg") return "image/pwg-raster";
    return "application/octet-stream";
}

void write(const fs::path& output, const std::vector<std::string>& recipients, const std::string& subject,
           const std::vector<fs::path>& files, std::chrono::system_clock::time_point date) {
    std::string to;
    for (const auto& recipient : recipients) {
        if (!FollowUp::isEmailAddress(recipient)) throw std::invalid_argument(recipient + " is not an e-mail address");
        if (!to.empty()) to += ",\n ";
        to += recipient;
    }
    if (to.empty()) throw std::invalid_argument("no recipients");

    // Opened only after the recipients have passed, so a refused address leaves an existing output
    // file as it was.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot write", output, std::make_error_code(std::errc::io_error));
    const std::string separator = boundary();
    out << "To: " << to << "\n"
        << "Subject: " << headerText(subject) << "\n"
        << "Date: " << timefmt::formatLocal(date, "%a, %d %b %Y %H:%M:%S %z") << "\n"
        << "MIME-Version: 1.0\n"
        << "Content-Type: multipart/mixed; boundary=\"" << separator << "\"\n"
        << "\n"
        << "--" << separator << "\n"
        << "Content-Type: text/plain; charset=utf-8\n"
        << "Content-Transfer-Encoding: 7bit\n"
        << "\n"
        << "Printed with Tarnix.\n"
        << "\n";
    // A multiple of 57, so a full piece splits into whole lines and only a file's last line can be
    // short or padded.
    std::vector<uint8_t> chunk(kLineInput * 1024);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::no_such_file_or_directory));
        const std::string name = file.filename().string();
        out << "--" << separator << "\n"
            << "Content-Type: " << contentType(file) << "; " << parameter("name", name) << "\n"
            << "Content-Disposition: attachment; " << parameter("filename", name) << "\n"
            << "Content-Transfer-Encoding: base64\n"
            << "\n";
        for (;;) {
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            const auto got = static_cast<size_t>(in.gcount());
            for (size_t at = 0; at < got; at += kLineInput) {
                out << base64(chunk.data() + at, std::min(kLineInput, got - at)) << "\n";
            }
            // A short read means the end or an error. A file that ends exactly with a piece takes
            // one more round, which gets 0 bytes and writes no line.
            if (got < chunk.size()) break;
        }
        if (in.bad()) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
        out << "\n";
    }
    out << "--" << separator << "--\n";
    // Closing flushes what is still buffered, and stream errors stay set, so the one check after
    // it covers the writes above as well.
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", output, std::make_error_code(std::errc::io_error));
}

}  // namespace tarnix::MailMessage
