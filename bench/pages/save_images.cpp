// tarnix-save-images FOLDER DPI PDF: saves the PDF as one PNG per page into FOLDER, as a folder printer that
// saves images does, and prints the number of files written.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "delivery/folder_destination.h"
#include "rendering/helper_document_reader.h"
#include "rendering/poppler_renderer.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tarnix-save-images FOLDER DPI PDF\n";
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::cerr << "tarnix-save-images: cannot read " << argv[3] << "\n";
        return 2;
    }
    tarnix::ReceivedDocument document;
    document.jobName = "Bench.pdf";
    document.userName = "bench";
    document.format = "application/pdf";
    document.data = tarnix::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    document.receivedAt = std::chrono::system_clock::now();
    document.printerName = "Bench";

    tarnix::FolderDestination::Options options;
    options.folder = argv[1];
    options.format = tarnix::SaveFormat::images;
    options.renderer = tarnix::PageRenderers::platformDefault();
    // As the service does: the single photo is looked for first, in the render helper.
    options.reader = std::make_shared<tarnix::HelperDocumentReader>();
    options.resolution = std::atof(argv[2]);
    try {
        const tarnix::Delivery delivery = tarnix::FolderDestination(options).deliver(document);
        std::cout << delivery.files.size() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "tarnix-save-images: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
