// What a PDF page draws: the image XObjects placed on it with their matrices, and whether it also shows text,
// inline images or shadings. Also turns a placement matrix and the page rotation into an EXIF orientation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "conversion/content_budget.h"
#include "conversion/pdf_file.h"
#include "conversion/pdf_object.h"
#include "conversion/pdf_parser.h"

namespace tarnix {

// A transformation matrix a, b, c, d, e, f in PDF order.
using PDFMatrix = std::array<double, 6>;

// One image XObject drawn by a page.
struct PlacedImage {
    // The image's stream dictionary, its Width, Height and BitsPerComponent replaced by their resolved values
    // where they were references that resolve. Never null.
    std::shared_ptr<const PDFObject::Dict> dict;
    // The image stream's data, still encoded.
    PDFStreamData data;
    // The matrix in force when the image was drawn: maps its unit square to page space.
    PDFMatrix ctm{1, 0, 0, 1, 0, 0};

    // Width and Height as integers (no reference following); 0 when missing or not a number.
    int64_t pixelWidth() const;
    int64_t pixelHeight() const;
};

// The summary of one page.
struct PageAnalysis {
    std::vector<PlacedImage> images;  // in drawing order, images inside forms included
    bool hasText = false;             // Tj, TJ, ' or " met
    bool hasInlineImages = false;     // BI met
    bool hasShadings = false;         // sh met

    // Form XObjects are followed this many levels below the page's own content.
    static constexpr int kMaxFormDepth = 7;
    // A page whose forms draw each other many times over would take exponential time even within the depth
    // limit, so one analysis reads at most this much content (ContentBudget: the page's own, and each form's
    // every time it is drawn). A photo's page draws its picture in a few dozen bytes; a page that needs more
    // than this is no single photo, so the budget is small: parsing content runs at about 30 MB/s, and this
    // keeps a hostile page to about 10 ms (0.2 s under the sanitizers).
    static constexpr int64_t kMaxContentBytes = 256 * 1024;

    // The page's decoded contents walked from its resources and the identity matrix; nothing when the
    // contents cannot be had or the walk does not fit kMaxContentBytes (what it found would be incomplete).
    // Never throws for what the file holds.
    static std::optional<PageAnalysis> analyze(PDFFile& file, const PDFFile::Page& page);

    // Walks one content stream (the page's at depth 0, a form's below) and adds what it draws to `into`.
    // Parse errors end this content's walk and keep what was found.
    static void walk(PDFFile& file, std::span<const uint8_t> content, const PDFObject::Dict& resources,
                     const PDFMatrix& ctm, int depth, PageAnalysis& into);

    // m x n for PDF's row-vector matrices: putting m in front of n.
    static PDFMatrix multiply(const PDFMatrix& m, const PDFMatrix& n);

    // With the parser just after "BI": moves it past the inline image's "EI", or to the end.
    static void skipInlineImage(PDFParser& parser);

    // Calls `visit` with each operator of the content in order and the operands before it; an inline image's
    // data is skipped once its "BI" is visited. Stops when `visit` answers false, or at a parse error.
    static void forEachOperator(std::span<const uint8_t> content,
                                const std::function<bool(const std::string&, const std::vector<PDFObject>&)>& visit);

private:
    static void walk(PDFFile& file, std::span<const uint8_t> content, const PDFObject::Dict& resources,
                     const PDFMatrix& ctm, int depth, PageAnalysis& into, ContentBudget& budget);
    static void draw(PDFFile& file, const PDFObject::Dict& xobjects, const PDFObject& operand,
                     const PDFObject::Dict& resources, const PDFMatrix& ctm, int depth, PageAnalysis& into,
                     ContentBudget& budget);
};

// EXIF orientations from placement matrices.
namespace Orientation {

// The 2 x 2 sign matrix (row by row) of each EXIF orientation 1...8. Constant-initialized: the render helper's
// processes use it without the program's dynamic initialization, the helper mode being entered from a constructor.
inline constexpr std::array<std::pair<int, std::array<int, 4>>, 8> matrices{{
    {1, {1, 0, 0, 1}},  {2, {-1, 0, 0, 1}}, {3, {-1, 0, 0, -1}}, {4, {1, 0, 0, -1}},
    {5, {0, -1, -1, 0}}, {6, {0, 1, -1, 0}}, {7, {0, 1, 1, 0}},   {8, {0, -1, 1, 0}},
}};

// The EXIF orientation (1...8) under which an image placed with `ctm` on a page turned by `rotate` degrees
// (0 to 359) is shown.
int from(const PDFMatrix& ctm, int rotate);

}  // namespace Orientation

}  // namespace tarnix
