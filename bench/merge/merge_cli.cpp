// tarnix-merge OUTPUT INPUT...: merges PDF files into one, the way the combining destination does: each input is
// read when its turn comes and the merged file is written as it is produced.
#include <filesystem>
#include <iostream>
#include <vector>

#include "common/error.h"
#include "conversion/pdf_merger.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: tarnix-merge OUTPUT INPUT...\n";
        return 2;
    }
    std::vector<std::filesystem::path> inputs(argv + 2, argv + argc);
    try {
        // Written the way qpdf, which it is timed against, writes: renamed into place, without waiting for the
        // disk. The combining destination keeps the default, which flushes the file before its rename.
        tarnix::PDFMerger::mergeFiles(inputs, argv[1], std::nullopt, 0644, false);
    } catch (const tarnix::Error& e) {
        std::cerr << "tarnix-merge: " << e.what() << "\n";
        return 2;
    } catch (const std::filesystem::filesystem_error& e) {
        std::cerr << "tarnix-merge: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
