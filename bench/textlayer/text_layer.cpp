// tarnix-text-layer JOBS IN.pdf OUT.pdf: adds the searchable text layer to IN.pdf with JOBS pages recognised at
// once, English only, and writes OUT.pdf (a copy of IN.pdf when nothing was added). Prints the pages that
// received text.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "common/describe.h"
#include "rendering/tesseract_recognizer.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tarnix-text-layer JOBS IN.pdf OUT.pdf\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    tarnix::Bytes pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto folder = tarnix::TesseractTextRecognizer::findDataFolder();
    if (!folder) {
        std::cerr << "tarnix-text-layer: no trained data for English\n";
        return 1;
    }
    tarnix::TesseractTextRecognizer::Options options;
    options.dataFolder = *folder;
    options.jobs = std::atoi(argv[1]);
    tarnix::TesseractTextRecognizer recognizer(options);
    try {
        auto result = recognizer.addTextLayer(pdf);
        std::ofstream out(argv[3], std::ios::binary);
        const tarnix::Bytes& written = result ? result->pdf : pdf;
        out.write(reinterpret_cast<const char*>(written.data()), static_cast<std::streamsize>(written.size()));
        std::cout << (result ? result->pages : 0) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "tarnix-text-layer: " << tarnix::describe(error) << "\n";
        return 1;
    }
    return 0;
}
