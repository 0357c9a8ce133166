// The interface of the searchable text layer: a recognizer that gives a PDF an invisible layer of the text
// it finds in the pictures of pages that show no text of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/file_descriptor.h"

namespace tarnix {

struct TextLayerResult {
    Bytes pdf;          // the new PDF with its invisible text layer
    int64_t pages = 0;  // how many pages received text, at least 1
};

// A text layer written into a file the caller gave (see TextRecognizer::addTextLayerFile).
struct TextLayerFile {
    uint64_t size = 0;  // the bytes the file holds: the new PDF, whole
    int64_t pages = 0;  // how many pages received text, at least 1
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // The PDF with its text layer; absent when no page needed text or no page received any. Throws when the
    // PDF cannot be read or recognition fails; callers then keep the PDF as it arrived.
    virtual std::optional<TextLayerResult> addTextLayer(std::span<const uint8_t> pdf) = 0;

    // The same, the new PDF written into a new, empty file that `open` gives (open for reading and writing)
    // once there is one to write, so that it need not pass through the caller's memory. A file opened for a
    // result that is not returned is the caller's to drop. Recognizers that make the PDF elsewhere write its
    // bytes into the file (the default).
    virtual std::optional<TextLayerFile> addTextLayerFile(std::span<const uint8_t> pdf,
                                                          const std::function<FileDescriptor()>& open);
    // The same with the PDF in the file `pdf` (read from its start, left open): a PDF that was itself made
    // elsewhere (raster converted) need never pass through the caller's memory. Recognizers that read the PDF
    // in memory map the file (the default).
    virtual std::optional<TextLayerFile> addTextLayerFile(const FileDescriptor& pdf,
                                                          const std::function<FileDescriptor()>& open);
};

}  // namespace tarnix
