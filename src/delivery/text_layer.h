// The interface of the searchable text layer: a recognizer that gives a PDF an invisible layer of the text
// it finds in the pictures of pages that show no text of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"

namespace tarnix {

struct TextLayerResult {
    Bytes pdf;          // the new PDF with its invisible text layer
    int64_t pages = 0;  // how many pages received text, at least 1
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // The PDF with its text layer; absent when no page needed text or no page received any. Throws when the
    // PDF cannot be read or recognition fails; callers then keep the PDF as it arrived.
    virtual std::optional<TextLayerResult> addTextLayer(std::span<const uint8_t> pdf) = 0;
};

}  // namespace tarnix
