// raster_to_pdf: converts a PWG raster, Apple raster or JPEG file to PDF with the conversion library.
// Usage: raster_to_pdf INPUT OUTPUT [--title TEXT] [--media PWG-NAME]
// A JPEG is fitted onto the media's page (18-point margin) when --media names a size, else kept at its
// own size. Exit status 0 on success, 1 when the input cannot be converted, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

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
        std::ifstream in(inputPath, std::ios::binary);
        if (!in) {
            std::cerr << "raster_to_pdf: cannot read " << inputPath << "\n";
            return 1;
        }
        in.seekg(0, std::ios::end);
        Bytes input(static_cast<size_t>(in.tellg()));
        in.seekg(0, std::ios::beg);
        in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
        if (!in) {
            std::cerr << "raster_to_pdf: cannot read " << inputPath << "\n";
            return 1;
        }
        in.close();
        const bool jpeg = input.size() >= 2 && input[0] == 0xFF && input[1] == 0xD8;
        const Bytes pdf = jpeg ? Conversion::jpegToPDF(input, page, 18, title) : Conversion::rasterToPDF(input, title);
        std::ofstream out(outputPath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
        out.close();
        if (!out) {
            std::cerr << "raster_to_pdf: cannot write " << outputPath << "\n";
            return 1;
        }
    } catch (const std::exception& error) {
        std::cerr << "raster_to_pdf: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
