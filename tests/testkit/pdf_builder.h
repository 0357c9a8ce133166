// Small PDFs written out by hand for tests: numbered objects, a cross-reference table and a trailer, so that
// both our reader and the outside tools (qpdf, poppler) read them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace tarnix::test {

// A PDF whose object n (from 1) has the body bodies[n - 1]; object 1 is the catalog.
inline Bytes buildPDF(const std::vector<std::string>& bodies, const std::string& trailerExtra = "") {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R" + trailerExtra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return bytesOf(out);
}

// "<< /Length n >>\nstream\n" + data + "\nendstream"
inline std::string streamBody(const std::string& data, const std::string& dict = "") {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace tarnix::test
