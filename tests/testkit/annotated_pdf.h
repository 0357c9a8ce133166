// A one-page PDF with what a viewer adds to a page besides its content: a stamp drawn by its own appearance
// stream, a link to a web address, and a filled-in text field that the catalog's form lists.
#pragma once

#include <string>

#include "common/bytes.h"
#include "testkit/pdf_builder.h"

namespace tarnix::test {

// Where the red stamp lies on the page, in points: x, y, width, height.
inline constexpr double kStampBox[4] = {300, 600, 200, 100};

// `pageExtra` is added to the page's dictionary (a /Rotate, say); `content` is the page's own drawing.
inline Bytes annotatedPDF(const std::string& pageExtra = "",
                          const std::string& content = "0 0 1 rg 72 450 200 100 re f\n"
                                                       "BT /F1 24 Tf 72 300 Td (Thursday printer) Tj ET") {
    return buildPDF({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [7 0 R] /DA (/Helv 12 Tf 0 g) /DR << /Font << /Helv 9 0 R "
        ">> >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 9 0 R >> >> /Contents 4 0 R "
        "/Annots [5 0 R 6 0 R 7 0 R] " + pageExtra + " >>",
        streamBody(content),
        "<< /Type /Annot /Subtype /Stamp /Rect [300 600 500 700] /P 3 0 R /Name /Approved /F 4 /AP << /N 8 0 R >> >>",
        "<< /Type /Annot /Subtype /Link /Rect [72 72 300 100] /Border [0 0 0] /A << /S /URI /URI "
        "(https://example.com/terms) >> >>",
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (customer) /V (Alice Example) /Rect [72 380 300 410] /P 3 0 R "
        "/F 4 /DA (/Helv 12 Tf 0 g) /AP << /N 10 0 R >> >>",
        streamBody("1 0 0 rg 0 0 200 100 re f", "/Type /XObject /Subtype /Form /BBox [0 0 200 100]"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        streamBody("/Tx BMC BT /Helv 12 Tf 0 g 2 10 Td (Alice Example) Tj ET EMC",
                   "/Type /XObject /Subtype /Form /BBox [0 0 228 30] /Resources << /Font << /Helv 9 0 R >> >>"),
    });
}

}  // namespace tarnix::test
