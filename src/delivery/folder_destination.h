// The destination that keeps what a printer receives as files in a folder: the document itself (raster turned
// into PDF, PDFs optionally made searchable) or one image per page.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery/device_names.h"
#include "delivery/document_reader.h"
#include "delivery/file_name_template.h"
#include "delivery/page_renderer.h"
#include "delivery/staged_file.h"
#include "delivery/text_layer.h"
#include "printer/destination.h"

namespace tarnix {

class FolderDestination final : public Destination {
public:
    struct Options {
        std::filesystem::path folder;
        SaveFormat format = SaveFormat::document;
        // Draws PDF pages as PNG in images mode; without one such PDFs are saved as they are.
        std::shared_ptr<PageRenderer> renderer;
        // Dots per inch pages are drawn at; the settings keep it within 36 to 1200.
        double resolution = 150;
        FileNameTemplate nameTemplate = FileNameTemplate::standard();
        // Asked for {device} only when the pattern uses it.
        std::shared_ptr<DeviceNames> deviceNames = DeviceNames::shared();
        std::shared_ptr<TextRecognizer> textRecognizer;
        // Reads what PDFs and raster jobs hold outside this process: a PDF's single photo, raster pages as
        // images, raster as PDF. Without one, raster is saved as it arrived (with a note) and a PDF's pages are
        // drawn without looking for a photo.
        std::shared_ptr<DocumentReader> reader;
        // Whether PDFs are to receive a text layer; may be set without a recognizer, which gives a note.
        bool wantsSearchable = false;
        // The mode files are created with, before the creation mask or the folder's inherited ACL: a folder
        // another account reads from (an outbox) gets files that account may read but not change.
        mode_t fileMode = 0666;
    };

    // The name saved files of this many or fewer bytes leave room for, as Linux file names hold at most 255.
    static constexpr size_t kMaxFileNameBytes = 255;
    // A taken name gets " (2)" up to " (1000)" before the extension; then the save fails.
    static constexpr int kMaxNameNumber = 1000;

    explicit FolderDestination(Options options);

    const Options& options() const { return options_; }

    // Creates the folder when missing, then saves the document under the pattern's name. The folder is opened
    // once, at the start, and every file is made, named and removed through that descriptor, so a folder swapped
    // for a link meanwhile never leads the save elsewhere. Every file is written under a hidden name
    // ".tarnix-<UUID>.<ext>.partial" and moved into place without replacing a file; the hidden file is removed
    // whenever the save fails (a full disk leaves nothing behind). Page images, searchable copies, single photos
    // and raster turned into PDF are written by the renderer, the recognizer and the reader straight into files
    // staged without a name (see StagedFile); what cannot be written fails the save naming what and the folder
    // ("page 12 could not be written to <folder>: No space left on device"). A save that fails or is cut by a stop part-way
    // removes the files it named, each only while it is still the very file it wrote (device, inode, size and
    // modification time): a file someone put under such a name since stays.
    Delivery deliver(const ReceivedDocument& document) override;
    std::optional<std::filesystem::path> savesTo() const override { return options_.folder; }

    // The file name without extension: the pattern rendered with the document's values, " - part N" added
    // for the second and later documents of a job.
    static std::string fileBaseName(const ReceivedDocument& document, const FileNameTemplate& nameTemplate,
                                    const std::string& device);
    // The job name as names use it: trimmed, the last piece of a path or URL, without the format's extension.
    static std::string displayName(const std::string& jobName, const std::string& format);
    // The cleaning rule of names (see sanitizeFileName).
    static std::string sanitize(std::string_view text, int64_t limit) { return sanitizeFileName(text, limit); }

    // Removes the hidden files a save stopped part-way left in `folder` (a crash between writing and moving
    // into place): only plain files of this account whose names have write()'s ".tarnix-<UUID>.<ext>.partial"
    // shape, looked at through a descriptor of the folder without following links. Returns how many went.
    static int64_t removeLeftovers(const std::filesystem::path& folder);
    static bool isLeftoverName(std::string_view name);
    // How many names of one folder removeLeftovers looks at, at most.
    static constexpr size_t kMaxLeftoverScan = 100'000;

    struct TextLayerOutcome {
        // The PDF to keep instead of the one given; absent to keep that one.
        std::optional<Bytes> pdf;
        std::vector<std::string> notes;
    };
    // Adds the searchable text layer; any failure becomes a note and the PDF is kept as it arrived, but for work
    // cut short by the service's stop (ServiceStopping) or by the end of the render helper (HelperStopped), which
    // is thrown: the document is delivered again, with its text layer.
    static TextLayerOutcome addTextLayer(std::span<const uint8_t> pdf, TextRecognizer* recognizer);

private:
    // One save under way: the folder held open and the files named so far (defined in the source file).
    struct Saving;

    Delivery saveDocument(const ReceivedDocument& document, const std::string& base, Saving& saving) const;
    Delivery saveImages(const ReceivedDocument& document, const std::string& base, Saving& saving) const;
    // Writes one file under base + ext, or its first free " (n)" variant. `mayBeSaved`: a delivery of these very
    // bytes may have saved them before the service stopped (ReceivedDocument::deliveryInterrupted); a file of
    // that name series holding exactly these bytes is then the one saved, and nothing is written again. `source`:
    // a file holding exactly `data` (ReceivedDocument::file), copied instead of writing the bytes.
    std::filesystem::path write(Saving& saving, std::span<const uint8_t> data, const std::string& base,
                                const std::string& ext, bool mayBeSaved = false,
                                const std::optional<std::filesystem::path>& source = std::nullopt) const;
    // The file of an earlier save of these very bytes among base + ext and its " (n)" variants, if any; only
    // asked where a delivery of the bytes may have saved them before the service stopped.
    std::optional<std::filesystem::path> earlierSave(
        Saving& saving, const std::string& base, const std::string& ext,
        const std::function<bool(const std::string&)>& holdsTheseBytes) const;
    // Places a complete staged file under base + ext, or its first free " (n)" variant, noting it with the
    // delivery attempt before it takes the name and with the save once it has it. `mayBeSaved` as for write(), the
    // earlier save found by comparing the files' contents.
    std::filesystem::path place(Saving& saving, StagedFile& file, const std::string& base, const std::string& ext,
                                bool mayBeSaved) const;
    // The pages `draw` writes into the files it is given (staged in the folder), each named as it comes. A page
    // that cannot be written fails the save naming the page and the folder.
    FileList savePages(const std::function<void(const PageRenderer::PageFiles& pages)>& draw,
                                                 const std::string& base, bool mayBeSaved, Saving& saving) const;
    // The PDF with its text layer saved under base + ".pdf": its path, or absent (with a note saying why) when
    // the PDF is to be saved as it arrived. The PDF is `pdf`, or the file `converted` when given.
    std::optional<std::filesystem::path> saveTextLayer(std::span<const uint8_t> pdf, const StagedFile* converted,
                                                       const std::string& base, bool mayBeSaved,
                                                       std::vector<std::string>& notes, Saving& saving) const;
    // The base name of page `number` of `pageCount`: the base itself for a single page, else
    // base + " - page " + the number padded with zeros to the width of the count.
    static std::string pageName(const std::string& base, int64_t number, int64_t pageCount, const std::string& ext);

    Options options_;
};

}  // namespace tarnix
