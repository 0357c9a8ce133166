// Feeds arbitrary bytes to the page analysis, the text test and the single-photo extraction: they must end
// without a crash and in bounded time, whatever the file's content streams, forms and images hold.
#include <cstddef>
#include <cstdint>

#include "conversion/page_analysis.h"
#include "conversion/pdf_file.h"
#include "conversion/pdf_text.h"
#include "conversion/photo_extraction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    Bytes bytes(data, data + size);
    // Never throws: every failure is an absent photo.
    (void)PhotoExtractor::singlePhoto(bytes);
    try {
        PDFFile file(bytes);
        size_t looked = 0;
        for (const PDFFile::Page& page : file.pages()) {
            if (++looked > 16) break;
            if (std::optional<PageAnalysis> analysis = PageAnalysis::analyze(file, page)) {
                for (const PlacedImage& image : analysis->images) {
                    const int orientation = Orientation::from(image.ctm, page.rotate);
                    if (orientation < 1 || orientation > 8) __builtin_trap();
                }
            }
            (void)PDFText::hasText(file, page);
        }
    } catch (const Error&) {
    }
    return 0;
}
