#include "conversion/pdf_merger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/file_descriptor.h"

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


// Output bytes gather in memory up to this many before they go to the file: large writes, little held.
constexpr size_t kFlushBytes = size_t{1} << 20;
// Stream data of at least this many bytes is written to the file straight from its document.
constexpr size_t kDirectBytes = size_t{64} << 10;
// The largest input document mergeFiles reads.
constexpr size_t kMaxInputBytes = size_t{1} << 31;

[[noreturn]] void failWith(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The new file, written as it is built: to a descriptor in pieces of about kFlushBytes, or whole into memory.
// Objects are numbered from 1; 1 (catalog) and 2 (page tree) are reserved first. The catalog never changes and
// is written first; the page tree, known only once every page is copied, goes after the pages, then the
// information dictionary. Every other number is reserved in the order its body is written, and the cross-reference
// table, which lists each object's offset by number, ends the file.
class Writer final : public PDFObjectSink {
public:
    // `fd` < 0 keeps the file in memory (data()); else it goes to the descriptor, whose `path` names it in errors.
    explicit Writer(int fd = -1, std::filesystem::path path = {}) : fd_(fd), path_(std::move(path)) {
        put(pending_, "%PDF-1.7\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\n");
        Bytes& out = begin(1);
        put(out, "<< /Type /Catalog /Pages 2 0 R >>");
        end();
    }

    int64_t reserve() override {
        ++count_;
        offsets_.resize(static_cast<size_t>(count_), -1);
        return count_;
    }

    // Starts the body of object `number`.
    Bytes& begin(int64_t number) override {
        offsets_.at(static_cast<size_t>(number - 1)) = written_ + static_cast<int64_t>(pending_.size());
        putInt(pending_, number);
        put(pending_, " 0 obj\n");
        return pending_;
    }
    void end() override {
        put(pending_, "\nendobj\n");
        if (fd_ >= 0 && pending_.size() >= kFlushBytes) flush();
    }
    // A large stream goes from the source document to the file as it is, without a copy into pending_.
    void appendRaw(Bytes& out, std::span<const uint8_t> raw) override {
        if (fd_ < 0 || &out != &pending_ || raw.size() < kDirectBytes) {
            out.insert(out.end(), raw.begin(), raw.end());
            return;
        }
        flush();
        writeAll(raw.data(), raw.size());
        written_ += static_cast<int64_t>(raw.size());
    }

    // Reserves room for a file kept in memory in one piece. A merged file is large and written once from front
    // to back, so the buffer asks for huge pages: it then takes a few hundred times fewer page faults to fill.
    void reserveHint(size_t bytes) {
        pending_.reserve(bytes);
        constexpr uintptr_t kHuge = uintptr_t{2} << 20;
        const uintptr_t first = (reinterpret_cast<uintptr_t>(pending_.data()) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t last = (reinterpret_cast<uintptr_t>(pending_.data()) + pending_.capacity()) & ~(kHuge - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }

    // Writes the page tree, the information object, the cross-reference table and the trailer.
    void finish(const std::string& pageTree, int64_t infoRef) {
        put(begin(2), pageTree);
        end();
        const int64_t xref = written_ + static_cast<int64_t>(pending_.size());
        put(pending_, "xref\n0 ");
        putInt(pending_, count_ + 1);
        put(pending_, "\n0000000000 65535 f \n");
        char line[32];
        for (int64_t offset : offsets_) {
            const int n = std::snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(offset));
            pending_.insert(pending_.end(), line, line + n);
            if (fd_ >= 0 && pending_.size() >= kFlushBytes) flush();
        }
        put(pending_, "trailer\n<< /Size ");
        putInt(pending_, count_ + 1);
        put(pending_, " /Root 1 0 R /Info ");
        putInt(pending_, infoRef);
        put(pending_, " 0 R >>\nstartxref\n");
        putInt(pending_, xref);
        put(pending_, "\n%%EOF\n");
        if (fd_ >= 0) flush();
    }

    // The whole file, when it was kept in memory.
    Bytes data() { return std::move(pending_); }

private:
    void flush() {
        writeAll(pending_.data(), pending_.size());
        written_ += static_cast<int64_t>(pending_.size());
        pending_.clear();
    }
    void writeAll(const uint8_t* at, size_t left) {
        while (left > 0) {
            const ssize_t wrote = ::write(fd_, at, left);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                failWith("cannot write", path_, errno);
            }
            at += wrote;
            left -= static_cast<size_t>(wrote);
        }
    }

    int fd_;
    std::filesystem::path path_;
    int64_t count_ = 2;
    int64_t written_ = 0;              // bytes already on the descriptor
    Bytes pending_;                    // bytes not yet written out (the whole file when kept in memory)
    std::vector<int64_t> offsets_{-1, -1};  // of object n at n - 1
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

// A box the merger works out itself (corners normalised, inherited), given to four decimals like every
// number this program makes; copied numbers keep all their digits.
PDFObject boxNumber(double value) {
    const double scaled = std::round(value * 10000);
    return PDFObject::real(std::isfinite(scaled) ? scaled / 10000 : value);
}

PDFObject boxArray(const PDFRect& box) {
    return PDFObject::array({boxNumber(box.x), boxNumber(box.y), boxNumber(box.x + box.width),
                             boxNumber(box.y + box.height)});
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

// Copies document after document into `writer` and finishes the file; `open(i)` gives document i opened, and a
// document that the merge owns is released when its PDFFile goes. With `encrypted`, a document the reader refuses
// as encrypted is left out and its index added there; the merge fails only when it leaves out every one.
// `titleFor(kept)` gives the title from the indexes of the documents merged. Returns the number of pages.
template <typename Open, typename Title>
int64_t mergeInto(Writer& writer, size_t count, Open open, Title titleFor, std::vector<size_t>* encrypted = nullptr) {
    if (count == 0) throw PDFError::malformed("nothing to combine");
    std::vector<int64_t> pageNumbers;
    std::vector<size_t> kept;
    for (size_t i = 0; i < count; ++i) {
        bool opened = false;
        try {
            PDFFile file = open(i);
            opened = true;
            addDocument(file, writer, pageNumbers);
        } catch (const PDFError& error) {
            // Only opening refuses an encrypted document, before anything of it is written.
            if (opened || encrypted == nullptr || error.kind() != PDFError::Kind::encrypted) throw;
            encrypted->push_back(i);
            continue;
        }
        kept.push_back(i);
    }
    if (kept.empty()) throw PDFError::encrypted();

    std::string tree = "<< /Type /Pages /Kids [";
    for (size_t i = 0; i < pageNumbers.size(); ++i) {
        if (i != 0) tree += ' ';
        tree += std::to_string(pageNumbers[i]) + " 0 R";
    }
    tree += "] /Count " + std::to_string(pageNumbers.size()) + " >>";

    const std::optional<std::string> title = titleFor(kept);
    const int64_t info = writer.reserve();
    Bytes& out = writer.begin(info);
    put(out, "<< /Producer (Tarnix)");
    if (title && !title->empty()) {
        put(out, " /Title ");
        put(out, PDFWriter::pdfString(*title));
    }
    put(out, " >>");
    writer.end();
    writer.finish(tree, info);
    return static_cast<int64_t>(pageNumbers.size());
}

template <typename Open>
Bytes mergeWith(size_t count, size_t totalBytes, Open open, const std::optional<std::string>& title) {
    if (count == 0) throw PDFError::malformed("nothing to combine");
    Writer writer;
    // The output is about as large as the inputs; growing into it in one piece avoids copies on the way.
    writer.reserveHint(totalBytes + totalBytes / 8 + 4096);
    mergeInto(writer, count, open, [&](const std::vector<size_t>&) { return title; });
    return writer.data();
}

// A regular file's bytes, read through a descriptor that never follows a link nor waits on a FIFO, into
// `buffer`, which is reused from one input to the next: it grows to the largest input and no further, and is
// cleared by the kernel only once.
std::span<const uint8_t> readInput(const std::filesystem::path& path, Bytes& buffer) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) failWith("cannot open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) failWith("cannot read", path, errno);
    if (!S_ISREG(info.st_mode)) failWith("not a regular file", path, EINVAL);
    if (static_cast<uint64_t>(info.st_size) > kMaxInputBytes) failWith("too large", path, EFBIG);
    const size_t size = static_cast<size_t>(info.st_size);
    if (buffer.size() < size) buffer.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd.get(), buffer.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith("cannot read", path, errno);
        }
        if (n == 0) break;  // cut short while read: what is there is the document
        got += static_cast<size_t>(n);
    }
    return std::span<const uint8_t>(buffer.data(), got);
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

namespace {

template <typename Title>
int64_t mergeFilesWith(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                       Title titleFor, mode_t mode, bool durable, std::vector<size_t>* encrypted) {
    if (inputs.empty()) throw PDFError::malformed("nothing to combine");
    const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
    std::string pattern = (folder / ("." + output.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) failWith("cannot create", output, errno);
    const std::filesystem::path partial = pattern;
    try {
        if (::fchmod(fd.get(), mode) != 0) failWith("cannot create", partial, errno);
        Writer writer(fd.get(), partial);
        Bytes buffer;
        const int64_t pages = mergeInto(
            writer, inputs.size(), [&](size_t i) { return PDFFile(readInput(inputs[i], buffer)); }, titleFor,
            encrypted);
        if (durable && ::fsync(fd.get()) != 0) failWith("cannot write", partial, errno);
        if (const int error = fd.close(); error != 0) failWith("cannot write", partial, error);
        if (::rename(partial.c_str(), output.c_str()) != 0) failWith("cannot rename", output, errno);
        // The new name is on disk only once the folder is.
        if (durable) {
            FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (directory) ::fsync(directory.get());
        }
        return pages;
    } catch (...) {
        ::unlink(partial.c_str());
        throw;
    }
}

}  // namespace

int64_t mergeFiles(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                   const std::optional<std::string>& title, mode_t mode, bool durable) {
    return mergeFilesWith(inputs, output, [&](const std::vector<size_t>&) { return title; }, mode, durable, nullptr);
}

FilesMerged mergeFilesLeavingOutEncrypted(
    const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
    const std::function<std::optional<std::string>(const std::vector<size_t>& kept)>& title, mode_t mode,
    bool durable) {
    FilesMerged result;
    result.pages = mergeFilesWith(inputs, output, title, mode, durable, &result.encrypted);
    return result;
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
