// Feeds arbitrary bytes to the PDF reader and the merger: opening, the page tree, page contents, every
// indexed object, stream decoding and merging must end without a crash, whatever the file holds.
#include <cstddef>
#include <cstdint>

#include "conversion/pdf_file.h"
#include "conversion/pdf_merger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    Bytes bytes(data, data + size);
    try {
        PDFFile file(bytes);
        for (const PDFFile::Page& page : file.pages()) {
            (void)file.contents(page);
            (void)file.rect(page.dict->count("ArtBox") ? std::optional<PDFObject>(page.dict->at("ArtBox"))
                                                       : std::nullopt);
        }
        for (int64_t n = 0; n < 64; ++n) {
            std::optional<PDFObject> value = file.object(n);
            if (!value) continue;
            if (const PDFObject::Stream* stream = value->stream()) {
                try {
                    (void)file.decodedData(stream->dict, stream->data, {"DCTDecode"});
                } catch (const Error&) {
                }
            }
        }
    } catch (const Error&) {
    }
    try {
        Bytes merged = PDFMerger::merge({bytes}, std::string("t"));
        // What the merger writes must open again with the same number of pages.
        PDFFile again(merged);
        PDFFile original(bytes);
        if (again.pages().size() != original.pages().size()) __builtin_trap();
    } catch (const Error&) {
    }
    return 0;
}
