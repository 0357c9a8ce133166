// The searchable text layer's interface: the new PDF written into a file by recognizers that make it in memory.
#include "delivery/text_layer.h"

#include <system_error>

#include "common/whole_files.h"

namespace tarnix {

std::optional<TextLayerFile> TextRecognizer::addTextLayerFile(std::span<const uint8_t> pdf,
                                                              const std::function<FileDescriptor()>& open) {
    std::optional<TextLayerResult> result = addTextLayer(pdf);
    if (!result) return std::nullopt;
    const FileDescriptor file = open();
    if (const int error = writeAllBytes(file.get(), result->pdf); error != 0) {
        throw std::system_error(error, std::generic_category(), "writing the searchable copy");
    }
    return TextLayerFile{result->pdf.size(), result->pages};
}

}  // namespace tarnix
