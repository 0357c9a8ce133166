#include "conversion/image_pdf_writer.h"

#include <cmath>
#include <cstdio>
#include <span>
#include <utility>

#include "common/utf8.h"
#include "conversion/zlib.h"

namespace tarnix {

namespace {

constexpr int32_t kCompressionLevel = 6;

// Samples are compressed in pieces on every processor this process may use: compression is nearly all of
// the work of turning a page into PDF, and a page of 300 dpi colour is some 25 MB of samples.
Bytes compress(std::span<const uint8_t> samples) {
    static const unsigned threads = Zlib::compressionThreads();
    return Zlib::deflateParallel(samples, kCompressionLevel, threads);
}

// UTF-16 code units of a text; bad UTF-8 has already become U+FFFD.
std::u16string utf16(const std::string& text) {
    const std::string valid = decodeUTF8Lossy(text);
    std::u16string out;
    size_t i = 0;
    while (i < valid.size()) {
        const auto b = static_cast<uint8_t>(valid[i]);
        const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t code = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string colorSpace(int64_t components) {
    if (components == 1) return "/DeviceGray";
    if (components == 4) return "/DeviceCMYK";
    return "/DeviceRGB";
}

}  // namespace

PDFWriter::PDFWriter(std::optional<std::string> title) : objects(2), title(std::move(title)) {}

int64_t PDFWriter::add(Bytes body) {
    objects.emplace_back(std::move(body));
    return static_cast<int64_t>(objects.size());
}

int64_t PDFWriter::add(const std::string& body) { return add(bytesOf(body)); }

Bytes PDFWriter::stream(const std::string& dictionary, const Bytes& data) {
    Bytes out = bytesOf("<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n");
    out.reserve(out.size() + data.size() + 10);
    append(out, data);
    append(out, "\nendstream");
    return out;
}

void PDFWriter::addPage(const PDFRect& size, const Image& image, const PDFRect& frame, int orientation) {
    int64_t imageRef = 0;
    if (const auto* jpeg = std::get_if<JPEG>(&image.value)) {
        const JPEGInfo& info = jpeg->info;
        std::string dictionary = "/Type /XObject /Subtype /Image /Width " + std::to_string(info.width) +
                                 " /Height " + std::to_string(info.height) + " /ColorSpace " +
                                 colorSpace(info.components) + " /BitsPerComponent " +
                                 std::to_string(info.bitsPerComponent) + " /Filter /DCTDecode";
        // Adobe writes CMYK JPEGs with inverted samples; the decode array turns them back.
        if (info.components == 4 && info.adobeInverted) dictionary += " /Decode [1 0 1 0 1 0 1 0]";
        imageRef = add(stream(dictionary, jpeg->data));
    } else {
        const Bitmap& bitmap = std::get<Bitmap>(image.value);
        const std::string dimensions = " /Width " + std::to_string(bitmap.width) + " /Height " + std::to_string(bitmap.height);
        // Without alpha the samples are compressed where they are, saving a copy of a page-sized buffer.
        Bitmap::SplitAlpha split;
        if (bitmap.hasAlpha()) split = bitmap.splitAlpha();
        const Bytes& color = bitmap.hasAlpha() ? split.color : bitmap.pixels;
        std::optional<int64_t> maskRef;
        if (split.alpha) {
            maskRef = add(stream("/Type /XObject /Subtype /Image" + dimensions +
                                     " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                                 compress(*split.alpha)));
        }
        std::string dictionary = "/Type /XObject /Subtype /Image" + dimensions + " /ColorSpace " +
                                 (bitmap.colorChannels() == 1 ? "/DeviceGray" : "/DeviceRGB") +
                                 " /BitsPerComponent 8 /Filter /FlateDecode";
        if (maskRef) dictionary += " /SMask " + std::to_string(*maskRef) + " 0 R";
        Bytes compressed = compress(color);
        imageRef = add(stream(dictionary, compressed));
    }

    std::string content = "q";
    for (double value : matrix(frame, orientation)) {
        content += ' ';
        content += number(value);
    }
    content += " cm /Im0 Do Q";
    const int64_t contentRef = add(stream("", bytesOf(content)));

    const int64_t pageRef =
        add("<< /Type /Page /Parent " + std::to_string(pagesRef) + " 0 R /MediaBox [" + number(size.x) + " " +
            number(size.y) + " " + number(size.x + size.width) + " " + number(size.y + size.height) +
            "] /Resources << /XObject << /Im0 " + std::to_string(imageRef) + " 0 R >> >> /Contents " +
            std::to_string(contentRef) + " 0 R >>");
    pageRefs.push_back(pageRef);
}

Bytes PDFWriter::data() const {
    // Objects 1 and 2 and the information dictionary are made here; the page objects are written from where
    // they are kept rather than from a copy of them all.
    std::string kids;
    for (size_t i = 0; i < pageRefs.size(); ++i) {
        if (i > 0) kids += " ";
        kids += std::to_string(pageRefs[i]) + " 0 R";
    }
    const Bytes tree = bytesOf("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageRefs.size()) + " >>");
    const Bytes catalog = bytesOf("<< /Type /Catalog /Pages " + std::to_string(pagesRef) + " 0 R >>");
    std::string infoText = "<< /Producer (Tarnix)";
    if (title && !title->empty()) infoText += " /Title " + pdfString(*title);
    infoText += " >>";
    const Bytes info = bytesOf(infoText);
    const size_t count = objects.size() + 1;
    const auto body = [&](size_t n) -> const Bytes* {
        if (n == 1) return &catalog;
        if (n == 2) return &tree;
        if (n == count) return &info;
        return objects[n - 1] ? &*objects[n - 1] : nullptr;
    };

    size_t total = 64 + 20 * (count + 1) + 128;
    for (size_t n = 1; n <= count; ++n) total += (body(n) ? body(n)->size() : 4) + 40;
    Bytes out;
    out.reserve(total);
    append(out, "%PDF-1.4\n%");
    const uint8_t binary[4] = {0xE2, 0xE3, 0xCF, 0xD3};
    out.insert(out.end(), binary, binary + 4);
    out.push_back('\n');

    std::vector<size_t> offsets;
    offsets.reserve(count);
    for (size_t n = 1; n <= count; ++n) {
        offsets.push_back(out.size());
        append(out, std::to_string(n) + " 0 obj\n");
        if (const Bytes* content = body(n)) append(out, *content);
        else append(out, "null");
        append(out, "\nendobj\n");
    }

    const size_t xref = out.size();
    append(out, "xref\n0 " + std::to_string(count + 1) + "\n0000000000 65535 f \n");
    for (size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        append(out, line);
    }
    append(out, "trailer\n<< /Size " + std::to_string(count + 1) + " /Root 1 0 R /Info " + std::to_string(count) +
                    " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    return out;
}

std::string PDFWriter::number(double value) {
    const double rounded = std::round(value);
    if (value == rounded && std::fabs(value) < 1e9) {
        return std::to_string(static_cast<long long>(rounded));
    }
    char text[400];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string result = text;
    // Only a fractional part loses its trailing zeros; "%.4f" always writes one for finite values.
    if (result.find('.') != std::string::npos) {
        while (!result.empty() && result.back() == '0') result.pop_back();
        if (!result.empty() && result.back() == '.') result.pop_back();
    }
    return result;
}

std::string PDFWriter::pdfString(const std::string& text) {
    std::string out = "<FEFF";
    char unit[8];
    for (char16_t code : utf16(text)) {
        std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(code));
        out += unit;
    }
    out += ">";
    return out;
}

std::array<double, 6> PDFWriter::matrix(const PDFRect& frame, int orientation) {
    const double x = frame.x, y = frame.y, w = frame.width, h = frame.height;
    switch (orientation) {
        case 2: return {-w, 0, 0, h, x + w, y};
        case 3: return {-w, 0, 0, -h, x + w, y + h};
        case 4: return {w, 0, 0, -h, x, y + h};
        case 5: return {0, -h, -w, 0, x + w, y + h};
        case 6: return {0, -h, w, 0, x, y + h};
        case 7: return {0, h, w, 0, x, y};
        case 8: return {0, h, -w, 0, x + w, y};
        default: return {w, 0, 0, h, x, y};
    }
}

}  // namespace tarnix
