// tarnix-merge OUTPUT INPUT...: merges PDF files into one, the way the combining destination does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "conversion/pdf_merger.h"

namespace {

// The merge holds every document and the output whole in memory. Where page faults are dear (virtual
// machines), filling tens of megabytes of fresh 4 KiB pages costs more than the merge itself, so the tool
// asks glibc for a heap that grows in large steps and lies on transparent huge pages. Tunables are read at
// start-up only, hence the one re-execution.
void useLargePages(char** argv) {
    if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
    setenv("GLIBC_TUNABLES",
           "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=536870912:glibc.malloc.top_pad=67108864", 1);
    execv("/proc/self/exe", argv);
    unsetenv("GLIBC_TUNABLES");  // execv failed: go on without
}

}  // namespace

int main(int argc, char** argv) {
    useLargePages(argv);
    if (argc < 3) {
        std::cerr << "usage: tarnix-merge OUTPUT INPUT...\n";
        return 2;
    }
    std::vector<tarnix::Bytes> documents;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << "tarnix-merge: cannot read " << argv[i] << "\n";
            return 2;
        }
        in.seekg(0, std::ios::end);
        tarnix::Bytes data(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
        documents.push_back(std::move(data));
    }
    try {
        tarnix::Bytes merged = tarnix::PDFMerger::merge(std::move(documents));
        std::ofstream out(argv[1], std::ios::binary);
        out.write(reinterpret_cast<const char*>(merged.data()), static_cast<std::streamsize>(merged.size()));
        if (!out) {
            std::cerr << "tarnix-merge: cannot write " << argv[1] << "\n";
            return 2;
        }
    } catch (const tarnix::Error& e) {
        std::cerr << "tarnix-merge: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
