// Page renderers: a PDF turned into one PNG per page at a resolution. Ghostscript or pdftoppm run as external
// programs here; the renderer drawing with poppler in the render helper is in rendering/poppler_renderer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/file_descriptor.h"
#include "platform/command_runner.h"

namespace tarnix {

class RenderError : public Error {
public:
    enum class Kind { failed, unreadable, noPages, passwordNeeded };

    // "rendering failed: <reason>"
    static RenderError failed(std::string reason);
    // "the PDF could not be opened"
    static RenderError unreadable();
    // "the PDF has no pages"
    static RenderError noPages();
    // "the PDF needs a password to be opened": encrypted, and the empty password is not its user password.
    static RenderError passwordNeeded();
    // The error of `kind`, as a process that drew for us reports it back; `reason` serves only failed, which any
    // kind this build does not know becomes.
    static RenderError ofKind(Kind kind, std::string reason);

    Kind kind() const noexcept { return kind_; }
    const std::string& reason() const noexcept { return reason_; }  // failed only

private:
    RenderError(Kind kind, std::string reason, std::string message);
    Kind kind_;
    std::string reason_;
};

// A result that could not be written into the file the caller gave for it (a full disk, a quota): the result's
// number (a page's, counted from 1; 0 for a document's one result) and the system's error number. Only the caller
// knows which file and folder that was, and words the failure for the user (see FolderDestination).
class ResultWriteError : public Error {
public:
    ResultWriteError(uint64_t number, int errorNumber);
    uint64_t number() const noexcept { return number_; }
    int errorNumber() const noexcept { return errorNumber_; }

private:
    uint64_t number_;
    int errorNumber_;
};

class PageRenderer {
public:
    // Takes one page's PNG: its number (from 1), the number of pages of the document, and the PNG. An
    // exception it throws ends the rendering and is passed on unchanged.
    using PageHandler = std::function<void(int64_t number, int64_t pageCount, Bytes png)>;

    // Where pages go when they go straight to files, so that a page's image never passes through the caller's
    // memory. `open` gives a new, empty file for page `number` (open for reading and writing) before the page is
    // written; the renderer has it filled and closes its descriptor. `done` then says the page is in that file
    // whole: its number, the number of pages of the document, and the number of bytes the file holds. A file
    // opened for a page that does not reach `done` is the caller's to drop. An exception either throws ends the
    // rendering and is passed on unchanged.
    struct PageFiles {
        std::function<FileDescriptor(int64_t number)> open;
        std::function<void(int64_t number, int64_t pageCount, uint64_t size)> done;
    };

    virtual ~PageRenderer() = default;

    // Hands each page's PNG, carrying the resolution, to `page` as soon as it and every page before it are
    // done, first page first, so that no more than a few encoded pages are held at a time. A page the PDF
    // does not give is left out. Throws RenderError, or the error of a file or program the renderer needs.
    virtual void renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) = 0;

    // The same pages, in the same order, each written into a file from `files.open`. Renderers that make their
    // pages elsewhere write each page's bytes into its file as they come (the default).
    virtual void renderPageFiles(std::span<const uint8_t> pdf, double dpi, const PageFiles& files);

    // Every page's PNG at once, first page first.
    std::vector<Bytes> renderPNG(std::span<const uint8_t> pdf, double dpi);
};

// Runs Ghostscript (always with -dSAFER) or pdftoppm in a work folder of its own in the temporary folder.
class CommandRenderer final : public PageRenderer {
public:
    // The tool's output quoted in a failure is cut to this many characters.
    static constexpr size_t kQuotedOutput = 300;
    static constexpr double kTimeout = 300;

    explicit CommandRenderer(std::string executable, std::shared_ptr<CommandRunner> runner = nullptr);

    // The first executable of /usr/bin/gs, /usr/local/bin/gs, /opt/homebrew/bin/gs, /usr/bin/pdftoppm,
    // /usr/local/bin/pdftoppm, /opt/homebrew/bin/pdftoppm; absent when there is none.
    static std::optional<CommandRenderer> find();

    // The work folder "tarnix-render-<UUID>" is removed when the call ends, whatever the outcome. A tool that
    // exits with another status than 0 gives RenderError::failed("<executable> exited with <status>: <output>").
    void renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) override;

    const std::string& executable() const { return executable_; }

private:
    std::string executable_;
    std::shared_ptr<CommandRunner> runner_;
};

}  // namespace tarnix
