// Feeds arbitrary bytes to the PDF reader, the merger and the text layer's writer: opening, the page tree, page
// contents, every indexed object, stream decoding (every filter chain), merging the file with itself (its
// destinations, fields, form fonts, bookmarks and layers made apart) and copying it with a text layer (an
// encrypted file that opens without a password decrypted) must end without a crash, whatever the file holds.
#include <cstddef>
#include <cstdint>

#include "conversion/pdf_file.h"
#include "conversion/pdf_merger.h"
#include "conversion/text_layer_pdf.h"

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
        Bytes merged = PDFMerger::merge({bytes, bytes}, std::string("t"));
        // What the merger writes must open again with the pages of both copies.
        PDFFile again(merged);
        PDFFile original(bytes);
        if (again.pages().size() != 2 * original.pages().size()) __builtin_trap();
    } catch (const Error&) {
    }
    try {
        // As the searchable copy reads it: an encrypted file that opens without a password is read decrypted.
        PDFFile file(bytes, PDFFile::Encrypted::emptyPassword);
        TextLayerPDF writer(file);
        for (size_t i = 0; i < file.pages().size() && i < 8; ++i) {
            try {
                writer.addPage(i, file.pages()[i].mediaBox, file.pages()[i].rotate, {{"text", {1, 2, 30, 4}}});
            } catch (const Error&) {
            }
        }
        PDFFile copy(writer.finish());
        (void)copy.pages();
    } catch (const Error&) {
    }
    return 0;
}
