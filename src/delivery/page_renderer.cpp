// Page renderers: the interface, and Ghostscript or pdftoppm run as programs.
#include "delivery/page_renderer.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/checked.h"
#include "common/describe.h"
#include "common/random_bytes.h"
#include "common/whole_files.h"
#include "common/utf8.h"
#include "conversion/pdf_object.h"
#include "conversion/png_writer.h"
#include "platform/process_runner.h"

namespace tarnix {
namespace {

// A version 4 UUID in upper case, for the work folder's name.
std::string randomUUIDText() {
    uint8_t bytes[16];
    fillRandom(bytes);
    // The high four bits of byte 6 become 4, the version, and the top two bits of byte 8 become
    // binary 10, the variant: 0xAB turns into 0x4B here, and 0xFF into 0xBF below.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

// The number the digits of a name form when read together ("page-00012.png" gives 12); 0 without digits.
// Saturates rather than wraps for absurd names.
uint64_t digitsNumber(const std::string& name) {
    uint64_t number = 0;
    for (char c : name) {
        if (c < '0' || c > '9') continue;
        auto next = checked::mul<uint64_t>(number, 10);
        if (next) next = checked::add<uint64_t>(*next, static_cast<uint64_t>(c - '0'));
        // An overflow gives the largest value, and a later digit overflows again, so the number
        // stays there.
        number = next.value_or(UINT64_MAX);
    }
    return number;
}

}  // namespace

RenderError::RenderError(Kind kind, std::string reason, std::string message)
    : Error(std::move(message)), kind_(kind), reason_(std::move(reason)) {}

RenderError RenderError::failed(std::string reason) {
    // Built before reason is moved into the error, since its text cannot be relied on after the
    // move.
    std::string message = "rendering failed: " + reason;
    return RenderError(Kind::failed, std::move(reason), std::move(message));
}

RenderError RenderError::unreadable() { return RenderError(Kind::unreadable, {}, "the PDF could not be opened"); }

RenderError RenderError::noPages() { return RenderError(Kind::noPages, {}, "the PDF has no pages"); }

RenderError RenderError::passwordNeeded() {
    return RenderError(Kind::passwordNeeded, {}, PDFError::passwordNeeded().what());
}

RenderError RenderError::ofKind(Kind kind, std::string reason) {
    // A value outside the enum matches no case, leaves the switch as failed does and ends as
    // failed. For the other three kinds the reason is dropped.
    switch (kind) {
        case Kind::unreadable: return unreadable();
        case Kind::noPages: return noPages();
        case Kind::passwordNeeded: return passwordNeeded();
        case Kind::failed: break;
    }
    return failed(std::move(reason));
}

ResultWriteError::ResultWriteError(uint64_t number, int errorNumber)
    : Error((number == 0 ? std::string("the result") : "page " + std::to_string(number)) + " could not be written: " +
            describe(std::system_error(errorNumber, std::generic_category()))),
      number_(number),
      errorNumber_(errorNumber) {}

// Wraps renderPages: each PNG is written into a file from open, and done is called only after its
// bytes went in. A failed write throws instead, which ends the rendering. The descriptor closes
// when the handler ends, after done.
void PageRenderer::renderPageFiles(std::span<const uint8_t> pdf, double dpi, const PageFiles& files) {
    renderPages(pdf, dpi, [&](int64_t number, int64_t pageCount, Bytes png) {
        const FileDescriptor file = files.open(number);
        if (const int error = writeAllBytes(file.get(), png); error != 0) {
            throw ResultWriteError(static_cast<uint64_t>(number), error);
        }
        files.done(number, pageCount, png.size());
    });
}

std::vector<Bytes> PageRenderer::renderPNG(std::span<const uint8_t> pdf, double dpi) {
    std::vector<Bytes> pngs;
    renderPages(pdf, dpi, [&](int64_t, int64_t, Bytes png) { pngs.push_back(std::move(png)); });
    return pngs;
}

CommandRenderer::CommandRenderer(std::string executable, std::shared_ptr<CommandRunner> runner)
    : executable_(std::move(executable)),
      runner_(runner ? std::move(runner) : std::make_shared<ProcessRunner>()) {}

std::optional<CommandRenderer> CommandRenderer::find() {
    for (const char* path : {"/usr/bin/gs", "/usr/local/bin/gs", "/opt/homebrew/bin/gs", "/usr/bin/pdftoppm",
                             "/usr/local/bin/pdftoppm", "/opt/homebrew/bin/pdftoppm"}) {
        std::error_code error;
        // Symbolic links are followed, so a link to a program counts. The error code form makes a
        // missing path false rather than an exception.
        if (std::filesystem::is_regular_file(path, error) && ::access(path, X_OK) == 0) return CommandRenderer(path);
    }
    return std::nullopt;
}

void CommandRenderer::renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) {
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("tarnix-render-" + randomUUIDText());
    fs::create_directories(work);
    // Declared once the folder exists, so it also cleans up when the tool fails or the page
    // handler throws. The error code form keeps a failed removal from throwing out of the
    // destructor.
    struct RemoveWhenDone {
        fs::path path;
        ~RemoveWhenDone() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeWhenDone{work};

    const fs::path input = work / "in.pdf";
    writeWholeFile(input, pdf, true, 0600);

    const std::string res = std::to_string(std::llround(dpi));
    std::vector<std::string> arguments;
    // The length check keeps size() - 8 from wrapping round. A path that does not end in pdftoppm
    // gets Ghostscript's arguments.
    const bool pdftoppm = executable_.size() >= 8 && executable_.compare(executable_.size() - 8, 8, "pdftoppm") == 0;
    if (pdftoppm) {
        arguments = {"-png", "-r", res, input.string(), (work / "page").string()};
    } else {
        // -dBATCH and -dNOPAUSE make Ghostscript run through and exit without waiting for input.
        // It puts the page number in place of %05d, whereas pdftoppm adds number and extension to
        // its prefix itself.
        arguments = {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-dTextAlphaBits=4",
                     "-dGraphicsAlphaBits=4", "-r" + res, "-sOutputFile=" + (work / "page-%05d.png").string(),
                     input.string()};
    }
    const CommandResult result = runner_->run(executable_, arguments, kTimeout);
    if (result.status != 0) {
        throw RenderError::failed(executable_ + " exited with " + std::to_string(result.status) + ": " +
                                  std::string(firstCharacters(result.output, kQuotedOutput)));
    }

    // Directory order is unspecified, and sorting by text would put page-10.png before page-2.png,
    // so the number is the key. Files with equal numbers are both kept.
    std::multimap<uint64_t, fs::path> pages;
    for (const auto& entry : fs::directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        // Eight characters are the shortest name that holds "page" and ".png" without overlap;
        // in.pdf does not match.
        if (name.size() >= 8 && name.rfind("page", 0) == 0 && name.compare(name.size() - 4, 4, ".png") == 0) {
            pages.emplace(digitsNumber(name), entry.path());
        }
    }
    // The tool numbers its files itself; they are handed on counted from 1, one read at a time.
    int64_t number = 0;
    // Counts the files the tool made, not the pages the PDF states: files 2 and 5 alone are handed
    // on as 1 of 2 and 2 of 2, and without files the handler is not called.
    const auto count = static_cast<int64_t>(pages.size());
    for (const auto& [digits, path] : pages) page(++number, count, readWholeFile(path));
}

}  // namespace tarnix
