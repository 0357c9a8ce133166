#include "conversion/pdf_merger.h"

#include "conversion/pdf_file.h"

namespace tarnix::PDFMerger {

Bytes merge(const std::vector<Bytes>& documents, const std::optional<std::string>& title) {
    (void)title;
    if (documents.empty()) throw PDFError::malformed("nothing to combine");
    throw PDFError::malformed("not yet");
}

std::optional<int64_t> pageCount(const Bytes& document) {
    try {
        PDFFile file(document);
        return static_cast<int64_t>(file.pages().size());
    } catch (const PDFError&) {
        return std::nullopt;
    }
}

}  // namespace tarnix::PDFMerger
