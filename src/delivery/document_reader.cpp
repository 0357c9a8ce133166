// The document reader's one shared step: a converted PDF held in a sealed memory file.
#include "delivery/document_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace tarnix {

SharedBytes DocumentReader::toPDFInMemory(std::span<const uint8_t> data, const std::string& format,
                                          const PDFLayout& layout) {
    const auto fail = [](const char* what) {
        throw std::system_error(errno, std::generic_category(), what);
    };
    auto file = std::make_shared<FileDescriptor>(::memfd_create("tarnix-converted", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!*file) fail("holding a converted PDF");
    const uint64_t size = toPDF(data, format, layout, [&] {
        FileDescriptor writer(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0));
        if (!writer) fail("holding a converted PDF");
        return writer;
    });
    // Whoever else held the file (the process that wrote it) can no longer change it under the mapping.
    if (::fcntl(file->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        fail("holding a converted PDF");
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) fail("holding a converted PDF");
    if (static_cast<uint64_t>(info.st_size) != size || size == 0) {
        throw std::system_error(EIO, std::generic_category(), "holding a converted PDF");
    }
    void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, file->get(), 0);
    if (mapped == MAP_FAILED) fail("holding a converted PDF");
    const auto length = static_cast<size_t>(size);
    // The mapping goes with its last holder, and the file with it.
    std::shared_ptr<const void> owner(mapped, [file, length](const void* at) { ::munmap(const_cast<void*>(at), length); });
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(mapped), length);
    return SharedBytes::ofFile(std::move(owner), bytes, file->get());
}

}  // namespace tarnix
