// The searchable text layer of this computer: pages that show no text of their own are drawn by the page
// renderer and read by Tesseract, and the PDF is written again with the lines found placed over the pages
// invisibly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "conversion/bitmap.h"
#include "conversion/text_layer_pdf.h"
#include "delivery/text_layer.h"

namespace tarnix {

// Tesseract could not be started or could not read a page; the text says which.
class TextRecognitionError : public Error {
public:
    using Error::Error;
};

class TesseractTextRecognizer final : public TextRecognizer {
public:
    // Pages are recognised in images of this resolution: enough for print of 8 points and up, and about half
    // the pixels (and time) of 300 dpi.
    static constexpr double kDefaultDPI = 200;

    struct Options {
        // Tesseract's names of the languages to read ("eng", "deu"), the first one the main one.
        std::vector<std::string> languages{"eng"};
        // The folder holding "<language>.traineddata".
        std::filesystem::path dataFolder;
        double dpi = kDefaultDPI;
        // Pages recognised at once, each in a page process of its own.
        int jobs = 1;
    };

    explicit TesseractTextRecognizer(Options options);

    // The work runs in the render helper: the PDF is read in a document process, each page drawn and read by
    // Tesseract in a page process with the page limits (the engine set up once, before the pages), and the new
    // file written there. Throws ServiceStopping when the service's stop cut it short;
    // RenderError::unreadable for bytes that do not open as a PDF, an encrypted PDF (refused before it
    // is read further, whatever its password) and a PDF without pages; RenderError::failed("could not start a
    // PDF") when the pages cannot be copied into a new file; a page's RenderError when it cannot be drawn;
    // TextRecognitionError when Tesseract fails.
    std::optional<TextLayerResult> addTextLayer(std::span<const uint8_t> pdf) override;
    // The same, the new PDF written by the document process straight into the file `open` gives, never through
    // this process's memory; a file that comes back short or cut off fails the call
    // (RenderError::failed("the text layer came back incomplete")).
    std::optional<TextLayerFile> addTextLayerFile(std::span<const uint8_t> pdf,
                                                  const std::function<FileDescriptor()>& open) override;
    // The same with the PDF in a file, handed to the helper as it is.
    std::optional<TextLayerFile> addTextLayerFile(const FileDescriptor& pdf,
                                                  const std::function<FileDescriptor()>& open) override;

    // The lines Tesseract finds in a page image, in the order it gives them, placed on a page of `pageWidth` x
    // `pageHeight` points. Throws TextRecognitionError.
    std::vector<TextLine> recognize(const Bitmap& image, double pageWidth, double pageHeight) const;

    // One line as Tesseract gives it (its text and its box in pixels, top-left origin, right and bottom
    // exclusive) made into a line of the page: the text trimmed of blanks and tabs and of the line break
    // Tesseract ends each line with; absent when nothing is left.
    static std::optional<TextLine> pageLine(std::string_view text, int left, int top, int right, int bottom,
                                            int64_t imageWidth, int64_t imageHeight, double pageWidth,
                                            double pageHeight);

    // The folder with Tesseract's trained data: $TESSDATA_PREFIX, then the places Debian installs it; absent
    // when none holds English.
    static std::optional<std::filesystem::path> findDataFolder();
    // English, then the language of `locale` ("de_DE.UTF-8" gives "deu") when its trained data is in `folder`.
    static std::vector<std::string> languagesFor(std::string_view locale, const std::filesystem::path& folder);

    const Options& options() const { return options_; }

private:
    Options options_;
};

namespace TextRecognizers {
// The recognizer of this computer, reading English and the language of the service's locale; absent when no
// trained data for English is installed. Reads the environment: call it on the main thread at start-up.
std::shared_ptr<TextRecognizer> platformDefault();
}  // namespace TextRecognizers

}  // namespace tarnix
