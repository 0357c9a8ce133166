#include "conversion/pdf_merger.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string_view>

#include <sys/mman.h>

#include "conversion/image_pdf_writer.h"
#include "conversion/pdf_copier.h"
#include "conversion/pdf_file.h"

namespace tarnix::PDFMerger {

namespace {

void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void putInt(Bytes& out, int64_t value) {
    char buffer[24];
    int n = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    out.insert(out.end(), buffer, buffer + n);
}


// The new file, written as it is built. Objects are numbered from 1; 1 (catalog) and 2 (page tree) are
// reserved first and written last, in front of the others. Every other number is reserved in the order its
// body is written (pages, then the objects each page reaches in first-in-first-out order), so bodies are
// appended one after another and the output is never held twice.
class Writer final : public PDFObjectSink {
public:
    int64_t reserve() override { return ++count_; }
    int64_t count() const { return count_; }

    // Starts the body of object `number`, which must be the next one after the last one begun.
    Bytes& begin(int64_t number) override {
        offsets_.push_back(static_cast<int64_t>(body_.size()));
        put(body_, std::to_string(number));
        put(body_, " 0 obj\n");
        return body_;
    }
    void end() override { put(body_, "\nendobj\n"); }

    // Reserves the output in one piece. A merged file is large and written once from front to back, so the
    // buffer asks for huge pages: it then takes a few hundred times fewer page faults to fill.
    void reserveHint(size_t bytes) {
        body_.reserve(bytes);
        constexpr uintptr_t kHuge = uintptr_t{2} << 20;
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(body_.data()) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(body_.data()) + body_.capacity()) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }

    // The whole file: header, objects 1 and 2, the bodies in number order, the cross-reference table and the
    // trailer pointing at the information object.
    Bytes data(const std::string& catalog, const std::string& pageTree, int64_t infoRef) {
        Bytes prefix;
        put(prefix, "%PDF-1.7\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\n");
        const int64_t catalogOffset = static_cast<int64_t>(prefix.size());
        put(prefix, "1 0 obj\n" + catalog + "\nendobj\n");
        const int64_t treeOffset = static_cast<int64_t>(prefix.size());
        put(prefix, "2 0 obj\n" + pageTree + "\nendobj\n");
        const int64_t shift = static_cast<int64_t>(prefix.size());

        Bytes out = std::move(body_);
        const size_t objects = static_cast<size_t>(count_);
        out.reserve(prefix.size() + out.size() + 64 + 20 * (objects + 1) + 128);
        out.insert(out.begin(), prefix.begin(), prefix.end());

        const int64_t xref = static_cast<int64_t>(out.size());
        put(out, "xref\n0 ");
        putInt(out, count_ + 1);
        put(out, "\n0000000000 65535 f \n");
        char line[32];
        auto entry = [&](int64_t offset) {
            int n = std::snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(offset));
            out.insert(out.end(), line, line + n);
        };
        entry(catalogOffset);
        entry(treeOffset);
        for (int64_t offset : offsets_) entry(offset + shift);
        put(out, "trailer\n<< /Size ");
        putInt(out, count_ + 1);
        put(out, " /Root 1 0 R /Info ");
        putInt(out, infoRef);
        put(out, " 0 R >>\nstartxref\n");
        putInt(out, xref);
        put(out, "\n%%EOF\n");
        return out;
    }

private:
    int64_t count_ = 2;
    Bytes body_;                    // objects 3 and up, in number order
    std::vector<int64_t> offsets_;  // of objects 3 and up, within body_
};

// The objects of one source document; its copier lives for the whole document, so an object shared by
// several pages is copied once per document.
class Copier {
public:
    Copier(PDFFile& file, Writer& writer) : writer_(writer), copier_(file, writer) {}

    void copyPage(int64_t number, const PDFObject::Dict& page) {
        Bytes& out = writer_.begin(number);
        put(out, "<< /Type /Page /Parent 2 0 R");
        static const std::set<std::string> kSkipType{"Type"};
        copier_.entries(page, &kSkipType, out);
        put(out, " >>");
        writer_.end();
        copier_.drain();
    }

private:
    Writer& writer_;
    PDFCopier copier_;
};

PDFObject boxArray(const PDFRect& box) {
    return PDFObject::array({PDFObject::real(box.x), PDFObject::real(box.y), PDFObject::real(box.x + box.width),
                             PDFObject::real(box.y + box.height)});
}

// Copies every page of one document into the writer.
void addDocument(PDFFile& file, Writer& writer, std::vector<int64_t>& pageNumbers) {
    const std::vector<PDFFile::Page>& pages = file.pages();
    if (pages.empty()) throw PDFError::malformed("a document has no pages");
    Copier copier(file, writer);
    for (const PDFFile::Page& page : pages) {
        PDFObject::Dict dict = *page.dict;
        dict.erase("Parent");
        dict.insert_or_assign("Resources", PDFObject::dict(*page.resources));
        dict.insert_or_assign("MediaBox", boxArray(page.mediaBox));
        // The crop box is inherited like the media box; without it a page inheriting one would show more
        // than it did in its own document.
        if (page.cropBox) {
            dict.insert_or_assign("CropBox", boxArray(*page.cropBox));
        } else {
            dict.erase("CropBox");
        }
        if (page.rotate != 0) {
            dict.insert_or_assign("Rotate", PDFObject::integer(page.rotate));
        } else {
            dict.erase("Rotate");
        }
        dict.erase("Thumb");
        dict.erase("StructParents");
        dict.erase("B");
        const int64_t number = writer.reserve();
        copier.copyPage(number, dict);
        pageNumbers.push_back(number);
    }
}

// `open(i)` gives document i opened; a document that the merge owns is released when its PDFFile goes.
template <typename Open>
Bytes mergeWith(size_t count, size_t totalBytes, Open open, const std::optional<std::string>& title) {
    if (count == 0) throw PDFError::malformed("nothing to combine");
    Writer writer;
    // The output is about as large as the inputs; growing into it in one piece avoids copies on the way.
    writer.reserveHint(totalBytes + totalBytes / 8 + 4096);
    std::vector<int64_t> pageNumbers;
    for (size_t i = 0; i < count; ++i) {
        PDFFile file = open(i);
        addDocument(file, writer, pageNumbers);
    }

    std::string tree = "<< /Type /Pages /Kids [";
    for (size_t i = 0; i < pageNumbers.size(); ++i) {
        if (i != 0) tree += ' ';
        tree += std::to_string(pageNumbers[i]) + " 0 R";
    }
    tree += "] /Count " + std::to_string(pageNumbers.size()) + " >>";

    const int64_t info = writer.reserve();
    Bytes& out = writer.begin(info);
    put(out, "<< /Producer (Tarnix)");
    if (title && !title->empty()) {
        put(out, " /Title ");
        put(out, PDFWriter::pdfString(*title));
    }
    put(out, " >>");
    writer.end();
    return writer.data("<< /Type /Catalog /Pages 2 0 R >>", tree, info);
}

}  // namespace

Bytes merge(std::span<const std::span<const uint8_t>> documents, const std::optional<std::string>& title) {
    size_t total = 0;
    for (const std::span<const uint8_t>& d : documents) total += d.size();
    return mergeWith(documents.size(), total, [&](size_t i) { return PDFFile(documents[i]); }, title);
}

Bytes merge(const std::vector<Bytes>& documents, const std::optional<std::string>& title) {
    size_t total = 0;
    for (const Bytes& d : documents) total += d.size();
    return mergeWith(
        documents.size(), total, [&](size_t i) { return PDFFile(std::span<const uint8_t>(documents[i])); }, title);
}

Bytes merge(std::vector<Bytes>&& documents, const std::optional<std::string>& title) {
    size_t total = 0;
    for (const Bytes& d : documents) total += d.size();
    return mergeWith(documents.size(), total, [&](size_t i) { return PDFFile(std::move(documents[i])); }, title);
}

std::optional<int64_t> pageCount(std::span<const uint8_t> document) {
    try {
        PDFFile file(document);
        return static_cast<int64_t>(file.pages().size());
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace tarnix::PDFMerger
