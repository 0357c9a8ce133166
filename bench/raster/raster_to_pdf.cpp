// raster_to_pdf: converts a PWG raster, Apple raster or JPEG file to PDF with the conversion library.
// Usage: raster_to_pdf INPUT OUTPUT [--title TEXT] [--media PWG-NAME]
// A JPEG is fitted onto the media's page (18-point margin) when --media names a size, else kept at its
// own size. Exit status 0 on success, 1 when the input cannot be converted, 2 on a usage error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "common/whole_files.h"
#include "conversion/conversion.h"
#include "conversion/raster_decoder.h"

namespace {

int usage() {
    std::cerr << "usage: raster_to_pdf INPUT OUTPUT [--title TEXT] [--media PWG-NAME]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnix;
    if (argc < 3) return usage();
    const std::string inputPath = argv[1];
    const std::string outputPath = argv[2];
    std::optional<std::string> title;
    std::optional<PDFRect> page;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--title") {
            title = value;
        } else if (option == "--media") {
            page = Conversion::pageSize(value);
            if (!page) {
                std::cerr << "raster_to_pdf: no page size in media name " << value << "\n";
                return 2;
            }
        } else {
            return usage();
        }
    }

    try {
        // The input is mapped, not read, and a raster's PDF is written to its file as it is made: a filter
        // holds the page in hand, as rastertopdf does, not the whole job twice.
        const int in = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat facts {};
        if (in < 0 || ::fstat(in, &facts) != 0 || facts.st_size <= 0) {
            std::cerr << "raster_to_pdf: cannot read " << inputPath << "\n";
            return 1;
        }
        const size_t size = static_cast<size_t>(facts.st_size);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
        ::close(in);
        if (mapped == MAP_FAILED) {
            std::cerr << "raster_to_pdf: cannot map " << inputPath << "\n";
            return 1;
        }
        ::madvise(mapped, size, MADV_SEQUENTIAL);
        const std::span<const uint8_t> input(static_cast<const uint8_t*>(mapped), size);
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            std::cerr << "raster_to_pdf: cannot write " << outputPath << "\n";
            return 1;
        }
        const bool jpeg = input.size() >= 2 && input[0] == 0xFF && input[1] == 0xD8;
        if (jpeg) {
            const Bytes pdf = Conversion::jpegToPDF(input, page, 18, title);
            if (writeAllBytes(out, pdf) != 0) {
                std::cerr << "raster_to_pdf: cannot write " << outputPath << "\n";
                return 1;
            }
        } else {
            // Pages already read are let go of: they come back from the file if anything looks again.
            const size_t pageBytes = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
            Conversion::rasterToPDF(input, out, title, [&](size_t read) {
                const size_t done = read / pageBytes * pageBytes;
                if (done > 0) ::madvise(mapped, done, MADV_DONTNEED);
            });
        }
        if (::close(out) != 0) {
            std::cerr << "raster_to_pdf: cannot write " << outputPath << "\n";
            return 1;
        }
        ::munmap(mapped, size);
    } catch (const std::exception& error) {
        std::cerr << "raster_to_pdf: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
