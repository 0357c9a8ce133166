// The document reader of this platform: every reading of a document's structure the service needs (its pages
// counted, its single photo found, raster as images or as PDF, PDFs merged) done in the render helper's document
// processes, under the page limits and the document's budget, as drawing is. What comes back is a record of a few
// numbers, or a file the caller gave and the helper wrote; nothing of the document is parsed in the caller.
#pragma once

#include "delivery/document_reader.h"

namespace tarnix {

class HelperDocumentReader final : public DocumentReader {
public:
    // The limits are the page processes' (PageWorker::limits()) when the work is handed over.
    std::optional<int64_t> pageCount(std::span<const uint8_t> pdf) noexcept override;
    std::optional<Photo> singlePhoto(std::span<const uint8_t> pdf,
                                     const std::function<FileDescriptor(const std::string& ext)>& open) override;
    void rasterPageFiles(std::span<const uint8_t> raster, const PageRenderer::PageFiles& files) override;
    uint64_t toPDF(std::span<const uint8_t> data, const std::string& format, const PDFLayout& layout,
                   const std::function<FileDescriptor()>& open) override;
    Merged merge(const std::vector<std::optional<std::string>>& jobNames,
                 const std::function<FileDescriptor(size_t index)>& open, FileDescriptor output) override;
};

}  // namespace tarnix
