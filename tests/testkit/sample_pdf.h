// Small PDFs for the tests that render, deliver or keep documents: pages of chosen boxes and rotations, each
// with a black square in the top-left corner of its crop box, so that the drawn image shows which way up the
// page came out.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "testkit/pdf_builder.h"

namespace tarnix::test {

struct SamplePage {
    double width = 612;
    double height = 792;
    // A crop box inside the media box: x, y, width, height.
    std::optional<std::vector<double>> crop;
    int rotate = 0;
};

inline std::string pdfNumber(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

inline Bytes samplePDF(const std::vector<SamplePage>& pages) {
    std::vector<std::string> objects;
    std::string kids;
    const size_t first = 3;
    for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (size_t i = 0; i < pages.size(); ++i) {
        const SamplePage& page = pages[i];
        const double x = page.crop ? (*page.crop)[0] : 0;
        const double y = page.crop ? (*page.crop)[1] : 0;
        const double w = page.crop ? (*page.crop)[2] : page.width;
        const double h = page.crop ? (*page.crop)[3] : page.height;
        const double side = std::min(w, h) / 4;
        std::string dict = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + pdfNumber(page.width) + " " +
                           pdfNumber(page.height) + "]";
        if (page.crop) {
            dict += " /CropBox [" + pdfNumber(x) + " " + pdfNumber(y) + " " + pdfNumber(x + w) + " " +
                    pdfNumber(y + h) + "]";
        }
        if (page.rotate != 0) dict += " /Rotate " + std::to_string(page.rotate);
        dict += " /Contents " + std::to_string(first + 2 * i + 1) + " 0 R >>";
        // Grey over the whole media box, black square at the crop box's top-left corner.
        const std::string content = "0.8 g 0 0 " + pdfNumber(page.width) + " " + pdfNumber(page.height) +
                                    " re f 0 g " + pdfNumber(x) + " " + pdfNumber(y + h - side) + " " +
                                    pdfNumber(side) + " " + pdfNumber(side) + " re f";
        objects.push_back(dict);
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    return buildPDF(objects);
}

}  // namespace tarnix::test
