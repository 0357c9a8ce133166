// The searchable text layer's interface: the new PDF written into a file by recognizers that make it in memory.
#include "delivery/text_layer.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/whole_files.h"

namespace tarnix {

// Writes a searchable copy of a PDF into a file the caller opens. The overload taking a descriptor
// maps the file and passes its bytes to the one taking a span, which calls addTextLayer and opens
// and fills the target only when that gives a result. Otherwise it returns nothing and open is not
// called.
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

std::optional<TextLayerFile> TextRecognizer::addTextLayerFile(const FileDescriptor& pdf,
                                                              const std::function<FileDescriptor()>& open) {
    struct stat info {};
    if (::fstat(pdf.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "reading the PDF");
    const auto size = static_cast<size_t>(std::max<off_t>(0, info.st_size));
    // mmap refuses a length of zero, so an empty file goes on as an empty span.
    if (size == 0) return addTextLayerFile(std::span<const uint8_t>(), open);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, pdf.get(), 0);
    if (mapped == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "reading the PDF");
    // Unmaps only after the call below has returned or thrown, as its span points into the
    // mapping.
    struct Unmap {
        void* at;
        size_t size;
        ~Unmap() { ::munmap(at, size); }
    } unmap{mapped, size};
    return addTextLayerFile(std::span<const uint8_t>(static_cast<const uint8_t*>(mapped), size), open);
}

}  // namespace tarnix
