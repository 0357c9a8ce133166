/*
 * Delivers documents into temporary folders and checks the files, names, notes and errors that
 * come out. A test builds options and a document, swaps in a renderer or recognizer with a fixed
 * behaviour where it needs one, calls `deliver`, and then reads the folder back. Much of it is
 * about saves that end early: what a failed delivery removes, what a repeated one recognizes as
 * already saved, and what belongs to the user and must stay. The expected names share one fixed
 * arrival time, so a change to the helpers below shows up in nearly every test.
 */
#include "delivery/folder_destination.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <mutex>
#include <set>
#include <thread>

#include "common/delivery_progress.h"
#include "conversion/png_writer.h"
#include "conversion/raster_decoder.h"
#include "conversion/zlib.h"
#include "rendering/helper_document_reader.h"
#include "rendering/poppler_renderer.h"
#include "testkit/file_contents.h"
#include "testkit/pdf_builder.h"
#include "testkit/run_tool.h"
#include "testkit/sample_pdf.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Gives the arrival time behind the "2026-03-05 14.07.09" in the expected names. It is built as
// local time, with daylight saving left to `mktime`, so the names come out alike in any time zone.
Clock::time_point march5() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

Bytes fixture(const std::string& name) { return test::readBytes(std::string(TARNIX_FIXTURES) + "/" + name); }

// Fills in a document as it would arrive from a client. The document number and the interrupted
// flag are left at their defaults, and the tests that need them set them afterwards. The default
// job name ends in ".pdf", which the delivery strips before it adds the extension of the saved
// format, so "Report.pdf" is saved as "... Report.pdf" and not "... Report.pdf.pdf".
ReceivedDocument document(std::string format, Bytes data, std::string jobName = "Report.pdf") {
    ReceivedDocument doc;
    doc.jobID = 7;
    doc.jobName = std::move(jobName);
    doc.userName = "mobile";
    doc.format = std::move(format);
    doc.data = std::move(data);
    doc.receivedAt = march5();
    doc.printerName = "Desk";
    doc.clientAddress = "127.0.0.1";
    return doc;
}

// The names in a folder, hidden ones included.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    // `directory_iterator` leaves out only "." and "..", so a hidden file left by an unfinished
    // save is found too.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Keeps the order of the delivery, so comparing with a vector also checks that pages are listed in
// page order.
std::vector<std::string> fileNames(const Delivery& delivery) {
    std::vector<std::string> names;
    for (const auto& file : delivery.files) names.push_back(file.filename().string());
    return names;
}

// Sets what the tests have in common. No renderer, text recognizer or device names are given, so a
// test that doesn't add one runs the path for a computer without it.
FolderDestination::Options optionsFor(const fs::path& folder, SaveFormat format = SaveFormat::document) {
    FolderDestination::Options options;
    options.folder = folder;
    options.format = format;
    options.reader = std::make_shared<HelperDocumentReader>();
    return options;
}

// A renderer that answers fixed pages.
class FixedRenderer final : public PageRenderer {
public:
    explicit FixedRenderer(size_t pages) : pages_(pages) {}
    void renderPages(std::span<const uint8_t>, double, const PageHandler& page) override {
        // Page numbers start at 1. With zero pages the handler is not called at all, which is how
        // the error for a PDF without pages is reached. The pages have identical bytes, so only
        // their names tell them apart.
        for (size_t i = 0; i < pages_; ++i) {
            page(static_cast<int64_t>(i + 1), static_cast<int64_t>(pages_), PNGWriter::encode(Bitmap(1, 1, 1, Bytes{0})));
        }
    }

private:
    size_t pages_;
};

// Hands on two pages, then fails on the third.
class FailingRenderer final : public PageRenderer {
public:
    void renderPages(std::span<const uint8_t>, double, const PageHandler& page) override {
        page(1, 3, PNGWriter::encode(Bitmap(1, 1, 1, Bytes{0})));
        page(2, 3, PNGWriter::encode(Bitmap(1, 1, 1, Bytes{0})));
        // By now two pages have been handed on, so the delivery has files to take back when this
        // error reaches it.
        throw RenderError::failed("page 3 could not be drawn");
    }
};

// Hands each page on from a thread of its own, as a renderer that draws pages side by side does.
class ThreadedRenderer final : public PageRenderer {
public:
    explicit ThreadedRenderer(int64_t pages) : pages_(pages) {}
    void renderPages(std::span<const uint8_t>, double, const PageHandler& page) override {
        for (int64_t i = 1; i <= pages_; ++i) {
            // Each thread is joined before the next one starts, so the pages arrive in order and
            // one at a time, and the captured reference stays valid. Only the calling thread
            // differs. An exception that left the thread's function would end the whole process,
            // so this renderer suits deliveries that are expected to succeed.
            std::thread([&page, i, this] { page(i, pages_, PNGWriter::encode(Bitmap(1, 1, 1, Bytes{static_cast<uint8_t>(i)}))); })
                .join();
        }
    }

private:
    int64_t pages_;
};

// Notes what the delivery attempt is told, from whichever thread.
class NotedProgress final : public DeliveryProgress {
public:
    // Called with the name a file is about to get. Only that name is kept. The lock is needed
    // because the call may come from a renderer's thread while the test's own thread owns the
    // object.
    void placing(const fs::path& target, const struct stat&, const struct stat&) override {
        std::lock_guard guard(lock_);
        noted_.insert(target.filename().string());
    }
    void handingOver(const FileIdentity&) override {}
    void handedOver() override {}
    std::set<std::string> noted() const {
        // Returns a copy made under the lock, so the caller can compare it without holding
        // anything. The mutex is `mutable` because this method is const.
        std::lock_guard guard(lock_);
        return noted_;
    }

private:
    mutable std::mutex lock_;
    std::set<std::string> noted_;
};

class FixedRecognizer final : public TextRecognizer {
public:
    // The three ways a recognizer can end: a searchable copy, nothing to add, or an error.
    enum class Answer { result, none, failure };
    explicit FixedRecognizer(Answer answer) : answer_(answer) {}
    std::optional<TextLayerResult> addTextLayer(std::span<const uint8_t>) override {
        if (answer_ == Answer::failure) throw RenderError::unreadable();
        if (answer_ == Answer::none) return std::nullopt;
        // The 2 is the page count that the note repeats as "2 pages". The bytes are no real PDF,
        // just a text the test can find again in the saved file.
        return TextLayerResult{bytesOf("%PDF-searchable"), 2};
    }

private:
    Answer answer_;
};

TEST(FolderDestinationTest, NamesFollowThePatternPartsAndTakenNames) {
    test::TempDir dir("tarnix-folder");
    // Neither "new" nor "folder" exists yet, so the first delivery has to create both levels.
    FolderDestination destination(optionsFor(dir / "new" / "folder"));
    const Bytes pdf = test::samplePDF({{}});
    EXPECT_EQ(destination.deliver(document("application/pdf", pdf)),
              (Delivery{{dir / "new" / "folder" / "2026-03-05 14.07.09 Report.pdf"}, {}}));
    EXPECT_EQ(fileNames(destination.deliver(document("application/pdf", pdf))),
              std::vector<std::string>{"2026-03-05 14.07.09 Report (2).pdf"});
    auto second = document("application/pdf", pdf);
    // The part number goes into the name before any number for a taken name. "Report - part 2" is
    // therefore a series of its own, in which the plain name is still free, although "Report" and
    // "Report (2)" are in use.
    second.documentNumber = 2;
    EXPECT_EQ(fileNames(destination.deliver(second)), std::vector<std::string>{"2026-03-05 14.07.09 Report - part 2.pdf"});
    // The later deliveries must not have touched the first file.
    EXPECT_EQ(test::readBytes(dir / "new" / "folder" / "2026-03-05 14.07.09 Report.pdf"), pdf);
}

// A document whose delivery was cut short by a stop of the service comes again: the file of its name series that
// holds exactly its bytes is the one saved then. Other bytes, or a document printed a second time, get a file of
// their own.
TEST(FolderDestinationTest, ADeliveryCutShortIsNotSavedTwice) {
    test::TempDir dir("tarnix-folder");
    FolderDestination destination(optionsFor(dir.path()));
    const Bytes pdf = test::samplePDF({{}});
    // Takes the plain name with other bytes, so the document is saved as (2). The repeated
    // delivery then has to look past the first name of the series to find its file.
    dir.write("2026-03-05 14.07.09 Report.pdf", bytesOf("%PDF- another document of the same name"));
    EXPECT_EQ(fileNames(destination.deliver(document("application/pdf", pdf))),
              std::vector<std::string>{"2026-03-05 14.07.09 Report (2).pdf"});

    auto again = document("application/pdf", pdf);
    // The flag turns on the search for a file already saved. The same bytes are found in (2), and
    // that name is returned without a new file being written.
    again.deliveryInterrupted = true;
    EXPECT_EQ(fileNames(destination.deliver(again)), std::vector<std::string>{"2026-03-05 14.07.09 Report (2).pdf"});
    auto changed = document("application/pdf", bytesOf("%PDF- other bytes"));
    // Flagged as interrupted too, but no file of the series holds these bytes, so the document
    // gets the next free number.
    changed.deliveryInterrupted = true;
    EXPECT_EQ(fileNames(destination.deliver(changed)), std::vector<std::string>{"2026-03-05 14.07.09 Report (3).pdf"});
    // Without the flag nothing is compared. The bytes equal those in (2), yet a document printed
    // again is saved again, as (4).
    EXPECT_EQ(fileNames(destination.deliver(document("application/pdf", pdf))),
              std::vector<std::string>{"2026-03-05 14.07.09 Report (4).pdf"});
    EXPECT_EQ(namesIn(dir.path()).size(), 4u);
    EXPECT_EQ(test::readBytes(dir / "2026-03-05 14.07.09 Report (2).pdf"), pdf);
}

TEST(FolderDestinationTest, AThousandTakenNamesFailAndLeaveNoHiddenFile) {
    test::TempDir dir("tarnix-folder");
    FolderDestination destination(optionsFor(dir.path()));
    dir.write("2026-03-05 14.07.09 Report.pdf", bytesOf("taken"));
    // With the plain name, 999 names are now in use, and (1000) is the last one the delivery may
    // try. The first document below takes it and the second finds nothing free.
    for (int n = 2; n <= 999; ++n) dir.write("2026-03-05 14.07.09 Report (" + std::to_string(n) + ").pdf", bytesOf("taken"));
    EXPECT_EQ(fileNames(destination.deliver(document("application/pdf", bytesOf("%PDF-")))),
              std::vector<std::string>{"2026-03-05 14.07.09 Report (1000).pdf"});
    EXPECT_THROW(destination.deliver(document("application/pdf", bytesOf("%PDF-"))), fs::filesystem_error);
    EXPECT_EQ(namesIn(dir.path()).size(), 1000u);
    // The failed document had been written under a hidden name before it was to get its own. A
    // name starting with a dot would mean that this file stayed behind.
    for (const auto& name : namesIn(dir.path())) EXPECT_NE(name.front(), '.') << name;
}

TEST(FolderDestinationTest, DisplayNames) {
    struct Case {
        std::string job, format, expected;
    };
    // Blanks around the job name go first, then whatever stands before the last part of a path or
    // link. An extension is dropped only if it belongs to the document's format, in either case of
    // letters, so "Notes.txt" keeps its ending for unknown data. Where stripping would leave
    // nothing, as with ".pdf" or "/", the text stays.
    const std::vector<Case> cases{
        {"Report.PDF", "application/pdf", "Report"},
        {"  IMG_0001.jpeg \n", "image/jpeg", "IMG_0001"},
        {"IMG_0002.JPG", "image/jpeg", "IMG_0002"},
        {"https://example.com/docs/Minutes.pdf", "application/pdf", "Minutes"},
        {"/Users/me/Letters/", "application/pdf", "Letters"},
        {"/", "application/pdf", "/"},
        {".pdf", "application/pdf", ".pdf"},
        {"scan.pwg", "image/pwg-raster", "scan"},
        {"Notes.txt", "application/octet-stream", "Notes.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderDestination::displayName(c.job, c.format), c.expected) << c.job;
}

TEST(FolderDestinationTest, DocumentModeConvertsRasterAndKeepsOtherFormats) {
    test::TempDir dir("tarnix-folder");
    FolderDestination destination(optionsFor(dir.path()));
    struct Case {
        std::string format;
        Bytes data;
        std::string file;
        std::vector<std::string> notes;
    };
    // Raster data becomes a PDF, and a note says so. Raster that can't be read is still saved,
    // under its own extension and with the reason in the note, so the print is not lost. The other
    // formats are stored as they came, without a note.
    const std::vector<Case> cases{
        {"image/urf", fixture("printer/page.urf"), "2026-03-05 14.07.09 Report.pdf", {"Converted image/urf to PDF."}},
        {"image/pwg-raster", fixture("printer/page.pwg"), "2026-03-05 14.07.09 Report.pdf",
         {"Converted image/pwg-raster to PDF."}},
        {"image/urf", bytesOf("not raster at all"), "2026-03-05 14.07.09 Report.urf",
         {"Could not convert image/urf to PDF (not Apple or PWG raster data); saved it as it arrived."}},
        {"image/jpeg", fixture("printer/page.jpg"), "2026-03-05 14.07.09 Report.jpg", {}},
        {"application/octet-stream", bytesOf("data"), "2026-03-05 14.07.09 Report.bin", {}},
    };
    for (const auto& c : cases) {
        const Delivery delivery = destination.deliver(document(c.format, c.data, "Report"));
        ASSERT_EQ(delivery.files.size(), 1u) << c.format;
        EXPECT_EQ(delivery.files[0].filename(), c.file) << c.format;
        EXPECT_EQ(delivery.notes, c.notes) << c.format;
        if (delivery.files[0].extension() == ".pdf") {
            // `rfind` with position 0 can match only at the very start, so this tests for a
            // prefix.
            EXPECT_EQ(stringOf(test::readBytes(delivery.files[0])).rfind("%PDF-", 0), 0u);
        }
        // Frees the name for the next row. Otherwise the second raster case would be saved as
        // "Report (2).pdf".
        fs::remove(delivery.files[0]);
    }
}

TEST(FolderDestinationTest, ImagesModeByFormat) {
    test::TempDir dir("tarnix-folder");
    const std::string base = "2026-03-05 14.07.09 Report";
    {
        FolderDestination destination(optionsFor(dir / "photo", SaveFormat::images));
        // No renderer is set in this block, so the .jpg can't have been drawn: it is the picture
        // stored inside the PDF.
        const Delivery photo = destination.deliver(document("application/pdf", fixture("photo/img2pdf-plain.pdf")));
        ASSERT_EQ(fileNames(photo), std::vector<std::string>{base + ".jpg"});
        ASSERT_EQ(photo.notes.size(), 1u);
        // Only the beginning and the end of the note are compared. The words between them depend
        // on the picture in the fixture.
        EXPECT_EQ(photo.notes[0].rfind("Saved the original ", 0), 0u);
        EXPECT_NE(photo.notes[0].find(" JPEG from the PDF."), std::string::npos);
        const Delivery jpeg = destination.deliver(document("image/jpeg", fixture("printer/page.jpg"), "Report.JPEG"));
        // The photo before it already took the plain .jpg name. The .bin and .png files below get
        // no number, because a name counts as taken only together with its extension.
        EXPECT_EQ(fileNames(jpeg), std::vector<std::string>{base + " (2).jpg"});
        EXPECT_TRUE(jpeg.notes.empty());
        const Delivery other = destination.deliver(document("application/octet-stream", bytesOf("x"), "Report"));
        EXPECT_EQ(fileNames(other), std::vector<std::string>{base + ".bin"});
        EXPECT_EQ(other.notes, std::vector<std::string>{
                                   "application/octet-stream is not a picture or a PDF; saved it as it arrived."});
        const Delivery raster = destination.deliver(document("image/pwg-raster", fixture("printer/page.pwg"), "Report"));
        EXPECT_EQ(fileNames(raster), std::vector<std::string>{base + ".png"});
        // In images mode raster that can't be decoded makes the delivery fail, while document mode
        // saves such data as it arrived.
        EXPECT_THROW(destination.deliver(document("image/urf", bytesOf("UNIRAST\0broken"))), RasterError);
    }
    {
        // Twelve pages drawn for real at 36 dpi.
        auto options = optionsFor(dir / "pages", SaveFormat::images);
        options.renderer = std::make_shared<PopplerRenderer>();
        // The fraction is there on purpose: the note below must show a whole number, 36.
        options.resolution = 36.7;
        const Delivery pages = FolderDestination(options).deliver(
            document("application/pdf", test::samplePDF(std::vector<test::SamplePage>(12))));
        ASSERT_EQ(pages.files.size(), 12u);
        // Page numbers are padded to the width of the last one, so that files sort in page order.
        // Twelve pages give "01" to "12".
        EXPECT_EQ(pages.files.front().filename(), base + " - page 01.png");
        EXPECT_EQ(pages.files.back().filename(), base + " - page 12.png");
        EXPECT_EQ(pages.notes, std::vector<std::string>{"Saved 12 pages as PNG at 36 dpi."});
        options.renderer = std::make_shared<FixedRenderer>(1);
        options.resolution = 150;
        const Delivery one = FolderDestination(options).deliver(document("application/pdf", test::samplePDF({{}})));
        // A document of a single page gets no page number in its name.
        EXPECT_EQ(fileNames(one), std::vector<std::string>{base + ".png"});
        EXPECT_EQ(one.notes, std::vector<std::string>{"Saved 1 page as PNG at 150 dpi."});
        options.renderer = std::make_shared<FixedRenderer>(0);
        auto error = test::thrownError<RenderError>(
            [&] { FolderDestination(options).deliver(document("application/pdf", test::samplePDF({{}}))); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), std::string("the PDF has no pages"));
        options.renderer = std::make_shared<FailingRenderer>();
        // A folder of its own, so that the check for an empty folder sees only what this failed
        // delivery left.
        options.folder = dir / "failing";
        auto failed = test::thrownError<RenderError>(
            [&] { FolderDestination(options).deliver(document("application/pdf", test::samplePDF({{}}))); });
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->what(), std::string("rendering failed: page 3 could not be drawn"));
        EXPECT_TRUE(fs::is_empty(dir / "failing")) << "pages of a failed delivery stayed behind";
        options.folder = dir / "pages";
        // Without a renderer the pages can't be drawn, so the PDF itself is saved and a note tells
        // why. It gets the plain name, since the folder holds only .png files so far.
        options.renderer = nullptr;
        const Delivery kept = FolderDestination(options).deliver(document("application/pdf", test::samplePDF({{}})));
        EXPECT_EQ(fileNames(kept), std::vector<std::string>{base + ".pdf"});
        EXPECT_EQ(kept.notes, std::vector<std::string>{"No way to turn pages into images here; saved the PDF."});
    }
}

// PNGs made of a PDF carry the colour profile its colours are in, as its photo's JPEG does: a photo stored as
// samples in an ICC-based colour space, and pages drawn from a PDF whose output intent names an RGB profile or
// whose page draws in an ICC-based default RGB. A page without either carries none.
TEST(FolderDestinationTest, PNGsCarryThePDFsColourProfile) {
    test::TempDir dir("tarnix-folder");
    const Bytes profile = fixture("photo/rgb.icc");
    const std::string profileStream =
        test::streamBody(std::string(profile.begin(), profile.end()), "/N 3");
    // 80 by 64 pixels with three bytes each make 15,360 bytes. They are deflated because the image
    // below declares /FlateDecode, and its width, height and bits per component have to agree with
    // this size.
    const Bytes samples = Zlib::deflate(Bytes(80 * 64 * 3, 200), 6);
    // The objects are numbered from 1 in the order listed, and the references rely on it: the
    // profile is object 6 here, but object 5 in the drawn PDFs below. Adding an object in the
    // middle means changing these numbers.
    const Bytes photo = test::buildPDF(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 160 128] /Contents 4 0 R /Resources << /XObject << /Im 5 0 R "
         ">> >> >>",
         test::streamBody("q 160 0 0 128 0 0 cm /Im Do Q"),
         test::streamBody(std::string(samples.begin(), samples.end()),
                          "/Type /XObject /Subtype /Image /Width 80 /Height 64 /ColorSpace [/ICCBased 6 0 R] "
                          "/BitsPerComponent 8 /Filter /FlateDecode"),
         profileStream});
    // Builds a one-page PDF that fills a rectangle in plain RGB. The two arguments put the profile
    // in the catalog or in the page's resources. The profile stream is object 5 even when nothing
    // refers to it, so the plain PDF shows that its mere presence is not enough.
    const auto drawing = [&](const std::string& catalogExtra, const std::string& resources) {
        return test::buildPDF({"<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>",
                               "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 80] /Contents 4 0 R /Resources << " +
                                   resources + " >> >>",
                               test::streamBody("0.2 0.4 0.8 rg 10 10 50 40 re f"), profileStream});
    };
    const Bytes intent = drawing("/OutputIntents [<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier "
                                 "(Custom) /DestOutputProfile 5 0 R >>]", "");
    const Bytes defaultRGB = drawing("", "/ColorSpace << /DefaultRGB [/ICCBased 5 0 R] >>");
    const Bytes plain = drawing("", "");

    auto options = optionsFor(dir / "images", SaveFormat::images);
    options.renderer = std::make_shared<PopplerRenderer>();
    options.resolution = 36;
    FolderDestination destination(options);
    const auto profileIn = [&](const fs::path& png) {
        const fs::path extracted = dir / "extracted.icc";
        // Removes the result of the previous case, so that an old profile can't pass for one read
        // from this picture.
        fs::remove(extracted);
        test::runTool("exiftool -q -b -ICC_Profile " + test::quotedPath(png) + " > " + test::quotedPath(extracted),
                      test::ErrorOutput::merged);
        // The shell creates the output file even when exiftool prints nothing, so a picture
        // without a profile gives empty bytes.
        return fs::exists(extracted) ? test::readBytes(extracted) : Bytes{};
    };
    // The rows refer to the PDFs above without copying them, so those must outlive the loop.
    const struct {
        const char* name;
        const Bytes& pdf;
        bool carried;
    } cases[] = {{"photo", photo, true}, {"output intent", intent, true}, {"default RGB", defaultRGB, true},
                 {"plain", plain, false}};
    for (const auto& c : cases) {
        const Delivery saved = destination.deliver(document("application/pdf", c.pdf));
        ASSERT_EQ(saved.files.size(), 1u) << c.name;
        ASSERT_EQ(saved.files[0].extension(), ".png") << c.name;
        EXPECT_EQ(profileIn(saved.files[0]), c.carried ? profile : Bytes{}) << c.name;
        // pngcheck tests the structure of the file independently of the code that wrote it, and
        // with -v it lists the chunks. An iCCP chunk must be there exactly when a profile is
        // expected.
        const auto check = test::runTool("pngcheck -v " + test::quotedPath(saved.files[0]), test::ErrorOutput::merged);
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_EQ(check.output.find("iCCP") != std::string::npos, c.carried) << c.name << ": " << check.output;
    }
}

TEST(FolderDestinationTest, TextLayerOutcomesBecomeNotes) {
    test::TempDir dir("tarnix-folder");
    struct Case {
        std::shared_ptr<TextRecognizer> recognizer;
        std::string saved;
        std::string note;
    };
    const Bytes pdf = test::samplePDF({{}});
    // Each outcome saves one PDF and gives one note, because missing or failed text recognition
    // must not lose the print. Only the `result` row saves other bytes than those that arrived.
    const std::vector<Case> cases{
        {nullptr, stringOf(pdf), "Searchable text is not available on this computer; saved the PDF as it arrived."},
        {std::make_shared<FixedRecognizer>(FixedRecognizer::Answer::result), "%PDF-searchable",
         "Added searchable text to 2 pages."},
        {std::make_shared<FixedRecognizer>(FixedRecognizer::Answer::none), stringOf(pdf),
         "Found no text to add; saved the PDF as it arrived."},
        {std::make_shared<FixedRecognizer>(FixedRecognizer::Answer::failure), stringOf(pdf),
         "Could not add searchable text (the PDF could not be opened); saved the PDF as it arrived."},
    };
    for (const auto& c : cases) {
        auto options = optionsFor(dir.path());
        options.textRecognizer = c.recognizer;
        // Asks for searchable text. Without this wish a missing recognizer is no reason for a
        // note, as the earlier tests with empty notes show.
        options.wantsSearchable = true;
        const Delivery delivery = FolderDestination(options).deliver(document("application/pdf", pdf));
        ASSERT_EQ(delivery.files.size(), 1u);
        EXPECT_EQ(stringOf(test::readBytes(delivery.files[0])), c.saved);
        EXPECT_EQ(delivery.notes, std::vector<std::string>{c.note});
        fs::remove(delivery.files[0]);
    }
}

TEST(FolderDestinationTest, DeviceIsLookedUpOnlyWhenThePatternUsesIt) {
    test::TempDir dir("tarnix-folder");
    auto names = std::make_shared<DeviceNames>();
    // Shared with the lookup, which holds its own pointer to the counter. It is atomic so that the
    // lookup may also run on another thread than the one that reads it here.
    auto calls = std::make_shared<std::atomic<int>>(0);
    names->setLookup([calls](const std::string&) {
        ++*calls;
        // A host name as the network gives it. Only "Tolvens-iPhone" may reach the file name,
        // without the ".local." at its end.
        return std::optional<std::string>("Tolvens-iPhone.local.");
    });
    auto options = optionsFor(dir.path());
    options.deviceNames = names;
    // The pattern is still the default one, which has no {device}, so the delivery must not spend
    // time on a lookup.
    FolderDestination(options).deliver(document("application/pdf", bytesOf("%PDF-")));
    EXPECT_EQ(*calls, 0);
    options.nameTemplate = FileNameTemplate("{job} - {device}");
    EXPECT_EQ(fileNames(FolderDestination(options).deliver(document("application/pdf", bytesOf("%PDF-")))),
              std::vector<std::string>{"Report - Tolvens-iPhone.pdf"});
    EXPECT_EQ(*calls, 1);
}

// Whatever the client sends, the file lands in the folder itself under a name of at most 255 bytes.
TEST(FolderDestinationTest, HostileAndLongNamesStayInTheFolderWithinTheNameLimit) {
    test::TempDir dir("tarnix-folder");
    const fs::path folder = dir / "saved";
    auto names = std::make_shared<DeviceNames>();
    // The device name comes from the network as well, so it gets path parts and a line break like
    // the other values.
    names->setLookup([](const std::string&) { return std::optional<std::string>("../../x\n.local"); });
    auto options = optionsFor(folder, SaveFormat::images);
    options.nameTemplate = FileNameTemplate("{job} {user} {device} {printer}");
    options.deviceNames = names;
    // Twelve pages come from this renderer, whatever the PDF holds, so two-digit page numbers are
    // added to the names.
    options.renderer = std::make_shared<FixedRenderer>(12);
    std::string cjk;
    for (int i = 0; i < 300; ++i) cjk += "\xE6\x9B\xB8";
    const std::vector<std::string> hostile{"..", "../../../tmp/evil", "/", "\x01\x1F", cjk, "a/../../b"};
    for (const auto& value : hostile) {
        auto doc = document("application/pdf", test::samplePDF({{}, {}}), value);
        doc.userName = value;
        doc.printerName = value;
        // Adds " - part 12", so that the long names carry every kind of suffix: part, page and,
        // from the second round on, a number for a taken name.
        doc.documentNumber = 12;
        // The same document three times. The later rounds find their names in use, and numbering
        // them must not push a name over the limit.
        for (int round = 0; round < 3; ++round) {
            const Delivery delivery = FolderDestination(options).deliver(doc);
            ASSERT_EQ(delivery.files.size(), 12u);
            for (const auto& file : delivery.files) {
                // The parent has to be the folder itself. A slash that survived in a name would
                // show up here as a further level.
                EXPECT_EQ(file.parent_path(), folder);
                const std::string name = file.filename().string();
                EXPECT_LE(name.size(), 255u) << name;
                EXPECT_NE(name.front(), '.');
                EXPECT_TRUE(fs::exists(file));
            }
        }
    }
    // Counts everything under the temporary directory: the folder itself and 3 rounds of 12 files
    // for each of the 6 values, 217 in all. One more would be a hidden leftover or a file outside
    // the folder.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator()),
              1 + 3 * 12 * static_cast<long>(hostile.size()));
}

// A full disk: the write fails, the delivery fails with the system's text, and the hidden file is gone.
TEST(FolderDestinationTest, FullDiskFailsAndLeavesNothingBehind) {
    test::TempDir dir("tarnix-folder");
    const fs::path small = dir / "small";
    fs::create_directories(small);
    // Mounting needs privileges that a test run may not have, so the test is skipped without them.
    // The tiny file system gives a full disk without filling the real one.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Unmounts however the test ends, a failed ASSERT included. It is declared after `dir`, so it
    // is destroyed first and the temporary directory is removed only once nothing is mounted in
    // it. MNT_DETACH works even while a file there is still open.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    FolderDestination destination(optionsFor(small / "out"));
    auto error = test::thrownError<Error>(
        [&] { destination.deliver(document("application/pdf", Bytes(256 * 1024, 'x'))); });
    ASSERT_TRUE(error);
    // The message names what could not be written, and where.
    EXPECT_EQ(std::string(error->what()), "2026-03-05 14.07.09 Report.pdf could not be written to " +
                                              (small / "out").string() + ": No space left on device");
    EXPECT_TRUE(fs::is_empty(small / "out"));
    // The same destination must still work afterwards. The plain name shows that the failed
    // delivery neither kept the name nor left a file under it.
    EXPECT_EQ(fileNames(destination.deliver(document("application/pdf", Bytes(1024, 'x')))),
              std::vector<std::string>{"2026-03-05 14.07.09 Report.pdf"});
}

// Page images of a raster document: two pages of the fixture (a PWG stream is its sync word, then pages).
Bytes twoPagePWG() {
    Bytes one = fixture("printer/page.pwg");
    Bytes two = one;
    // Skips the 4 bytes of the sync word, which belongs only at the start of a stream. The bytes
    // come from `one` and not from `two` itself, because growing a vector can invalidate iterators
    // into it.
    two.insert(two.end(), one.begin() + 4, one.end());
    return two;
}

TEST(FolderDestinationTest, PageImagesOfAnInterruptedDeliveryAreNotSavedTwice) {
    test::TempDir dir("tarnix-folder");
    const std::string base = "2026-03-05 14.07.09 Report";
    struct Case {
        std::string name;
        std::string format;
        // Empty for raster, whose pages are decoded without a renderer.
        std::shared_ptr<PageRenderer> renderer;
        std::function<Bytes()> data;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases{
        {"raster", "image/pwg-raster", nullptr, twoPagePWG, {base + " - page 1.png", base + " - page 2.png"}},
        {"drawn", "application/pdf", std::make_shared<FixedRenderer>(12),
         [] { return test::samplePDF(std::vector<test::SamplePage>(12)); },
         {base + " - page 01.png", base + " - page 02.png", base + " - page 03.png", base + " - page 04.png",
          base + " - page 05.png", base + " - page 06.png", base + " - page 07.png", base + " - page 08.png",
          base + " - page 09.png", base + " - page 10.png", base + " - page 11.png", base + " - page 12.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = optionsFor(dir / c.name, SaveFormat::images);
        options.renderer = c.renderer;
        FolderDestination destination(options);
        EXPECT_EQ(fileNames(destination.deliver(document(c.format, c.data(), "Report"))), c.files);
        // Stopped after the first page appeared: the next start finds that page and writes only the rest.
        for (size_t i = 1; i < c.files.size(); ++i) fs::remove(dir / c.name / c.files[i]);
        auto again = document(c.format, c.data(), "Report");
        // Page 1 is recognized by its bytes within its own name series. In the "drawn" case every
        // page has the same bytes, so a search over the whole folder would take page 1 for the
        // other eleven as well.
        again.deliveryInterrupted = true;
        EXPECT_EQ(fileNames(destination.deliver(again)), c.files);
        // Nothing besides the expected names, so page 1 was not saved once more under a number.
        EXPECT_EQ(namesIn(dir / c.name), std::set<std::string>(c.files.begin(), c.files.end()));
    }
}

// Every file is noted with the delivery attempt before it gets its name, the pages a renderer hands on from
// threads of its own too: an attempt cut short by a crash removes them all at the next start.
TEST(FolderDestinationTest, EveryPageIsNotedWithTheAttemptBeforeItIsNamed) {
    test::TempDir dir("tarnix-folder");
    FolderDestination::Options options = optionsFor(dir.path(), SaveFormat::images);
    options.renderer = std::make_shared<ThreadedRenderer>(4);
    NotedProgress progress;
    Delivery delivery;
    {
        // While this object lives, deliveries report to `progress`. The delivery is declared
        // outside the block so that its files can be compared after the reporting has ended.
        const DeliveryProgress::Scope listening(&progress);
        delivery = FolderDestination(options).deliver(document("application/pdf", test::samplePDF({{}})));
    }
    ASSERT_EQ(delivery.files.size(), 4u);
    std::set<std::string> names;
    for (const auto& file : delivery.files) names.insert(file.filename().string());
    // Exact equality: a page that was not reported would be missing here, and a name reported but
    // not used would be one too many.
    EXPECT_EQ(progress.noted(), names);
}

TEST(FolderDestinationTest, RasterPagesOfAFailedDeliveryAreRemoved) {
    test::TempDir dir("tarnix-folder");
    const std::string base = "2026-03-05 14.07.09 Report";
    // Every name the second page could take is in use, so that page fails after the first was written.
    dir.write(base + " - page 2.png", bytesOf("taken"));
    // Together with the plain name this takes all `kMaxNameNumber` names of page 2. Page 1 is
    // saved first without trouble, so the failure comes when there is something to undo.
    for (int n = 2; n <= FolderDestination::kMaxNameNumber; ++n) {
        dir.write(base + " - page 2 (" + std::to_string(n) + ").png", bytesOf("taken"));
    }
    FolderDestination destination(optionsFor(dir.path(), SaveFormat::images));
    EXPECT_THROW(destination.deliver(document("image/pwg-raster", twoPagePWG(), "Report")), fs::filesystem_error);
    const auto names = namesIn(dir.path());
    // The count is that of the files made above: page 1 was removed again, and no file that was
    // there before went with it.
    EXPECT_EQ(names.size(), static_cast<size_t>(FolderDestination::kMaxNameNumber));
    EXPECT_FALSE(names.contains(base + " - page 1.png")) << "the first page of a failed delivery stayed";
    for (const auto& name : names) EXPECT_NE(name.front(), '.') << name;
}

TEST(FolderDestinationTest, LeftoversOfCutSavesGoAndNothingElse) {
    test::TempDir dir("tarnix-folder");
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Case {
        std::string name;
        bool removed;
    };
    // A leftover's name is ".tarnix-", a UUID, an extension and ".partial", and each rejected row
    // breaks one part of that. "..partial" has an empty extension, and the last row hides a path
    // in it. A name that is accepted by mistake would cost a user's file.
    const std::vector<Case> cases{
        {".tarnix-" + uuid + ".pdf.partial", true},
        {".tarnix-" + uuid + ".png.partial", true},
        {".tarnix-" + uuid + ".pdf", false},
        {".tarnix-" + uuid + "..partial", false},
        {".tarnix-not-a-uuid.pdf.partial", false},
        {".other-" + uuid + ".pdf.partial", false},
        {"tarnix-" + uuid + ".pdf.partial", false},
        {"Report.pdf", false},
        {".tarnix-" + uuid + ".pdf/../x.partial", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderDestination::isLeftoverName(c.name), c.removed) << c.name;

    for (const auto& c : cases) {
        // The name with slashes can be given to `isLeftoverName`, but it can't be created as one
        // file.
        if (c.name.find('/') == std::string::npos) dir.write(c.name, bytesOf("x"));
    }
    // Links and folders under a leftover's name are not the service's files: never followed, never removed.
    test::TempDir elsewhere("tarnix-elsewhere");
    elsewhere.write("precious", bytesOf("keep"));
    // This name and the next have the right form with other UUIDs, so it is only their being a
    // link and a folder that keeps them.
    const std::string link = ".tarnix-1F8FAD5B-D9CB-469F-A165-70867728950E.pdf.partial";
    const std::string folder = ".tarnix-2F8FAD5B-D9CB-469F-A165-70867728950E.pdf.partial";
    fs::create_symlink(elsewhere / "precious", dir / link);
    fs::create_directory(dir / folder);
    // Two: the .pdf and the .png leftover from the first two rows.
    EXPECT_EQ(FolderDestination::removeLeftovers(dir.path()), 2);
    for (const auto& c : cases) {
        if (c.name.find('/') != std::string::npos) continue;
        // A file must be gone exactly when its row says so, hence the comparison for inequality.
        EXPECT_NE(fs::exists(dir / c.name), c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(dir / link));
    EXPECT_TRUE(fs::is_directory(dir / folder));
    EXPECT_EQ(test::readBytes(elsewhere / "precious"), bytesOf("keep"));
    // A folder reached through a link is not searched at all.
    fs::create_symlink(dir.path(), elsewhere / "link");
    // Puts a real leftover back. Without it the 0 below would prove nothing, as there would be
    // nothing left to find.
    dir.write(".tarnix-" + uuid + ".jpg.partial", bytesOf("x"));
    EXPECT_EQ(FolderDestination::removeLeftovers(elsewhere / "link"), 0);
    // A folder that does not exist gives 0 and no exception.
    EXPECT_EQ(FolderDestination::removeLeftovers(dir / "missing"), 0);
}

// A renderer that writes its pages into the files it is given, as the render helper's processes do: each page
// whole, or (from `cut` on) one page only half written and then said to be whole, or half written and failed.
class FileRenderer final : public PageRenderer {
public:
    // `cut` and `failed` both write half of the last page. They differ in what follows: `cut`
    // reports the page as done, `failed` throws.
    enum class End { whole, cut, failed };
    FileRenderer(int64_t pages, End end) : pages_(pages), end_(end) {}
    // The last pixel is the page number, so each page has bytes of its own and a test can tell
    // which page a file holds.
    static Bytes page(int64_t number) { return PNGWriter::encode(Bitmap(2, 2, 1, Bytes{1, 2, 3, static_cast<uint8_t>(number)})); }
    // The delivery is expected to use files with this renderer. Pages asked for in memory make the
    // test fail.
    void renderPages(std::span<const uint8_t>, double, const PageHandler&) override { ADD_FAILURE() << "not by file"; }
    void renderPageFiles(std::span<const uint8_t>, double, const PageFiles& files) override {
        for (int64_t number = 1; number <= pages_; ++number) {
            const Bytes png = page(number);
            const FileDescriptor file = files.open(number);
            const bool last = number == pages_;
            // Only the last page is shortened, so the pages before it have been completed and
            // named by the time the trouble starts.
            const size_t written = last && end_ != End::whole ? png.size() / 2 : png.size();
            ASSERT_EQ(::write(file.get(), png.data(), written), static_cast<ssize_t>(written));
            if (last && end_ == End::failed) throw RenderError::failed("page " + std::to_string(number) + " could not be drawn");
            // Gives the full size even when half was written. The delivery has to compare this
            // figure with the file and can't rely on the call alone.
            files.done(number, pages_, png.size());
        }
    }

private:
    int64_t pages_;
    End end_;
};

// Pages a renderer writes straight into files staged in the folder are named only once whole, each noted with the
// attempt first; a page cut short or failed fails the delivery, and neither it nor the pages named before it
// stay.
TEST(FolderDestinationTest, PageFilesAreNamedOnlyWholeAndAFailedPageLeavesNothing) {
    test::TempDir dir("tarnix-folder");
    const std::string base = "2026-03-05 14.07.09 Report - page ";
    struct Case {
        std::string name;
        FileRenderer::End end;
        std::string error;  // empty: saved
    };
    const std::vector<Case> cases{
        {"whole", FileRenderer::End::whole, ""},
        {"short", FileRenderer::End::cut, "rendering failed: page 3 came back incomplete"},
        {"failed", FileRenderer::End::failed, "rendering failed: page 3 could not be drawn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = optionsFor(dir / c.name, SaveFormat::images);
        options.renderer = std::make_shared<FileRenderer>(3, c.end);
        NotedProgress progress;
        // Lives until the end of this round, so each case collects only its own names.
        const DeliveryProgress::Scope listening(&progress);
        // Not run yet: the failing cases hand it to `thrownError`, and the good one calls it
        // directly.
        const auto deliver = [&] { return FolderDestination(options).deliver(document("application/pdf", test::samplePDF({{}}), "Report")); };
        if (!c.error.empty()) {
            const auto error = test::thrownError<RenderError>(deliver);
            ASSERT_TRUE(error);
            EXPECT_EQ(std::string(error->what()), c.error);
            EXPECT_TRUE(namesIn(dir / c.name).empty()) << "a failed delivery left files";
            // Pages 1 and 2 had been announced and named before the third went wrong. Page 3 is
            // missing here because it was not whole, so it never came as far as a name.
            EXPECT_EQ(progress.noted(), (std::set<std::string>{base + "1.png", base + "2.png"}));
            continue;
        }
        const Delivery delivery = deliver();
        EXPECT_EQ(fileNames(delivery), (std::vector<std::string>{base + "1.png", base + "2.png", base + "3.png"}));
        for (int64_t number = 1; number <= 3; ++number) {
            // The staged file has to end up under its name with every byte the renderer wrote.
            EXPECT_EQ(test::readBytes(dir / c.name / (base + std::to_string(number) + ".png")), FileRenderer::page(number));
        }
        EXPECT_EQ(namesIn(dir / c.name), (std::set<std::string>{base + "1.png", base + "2.png", base + "3.png"}));
        // Each file in the folder was announced, and nothing else was.
        EXPECT_EQ(progress.noted(), namesIn(dir / c.name));
    }
}

// The folder may be another account's, who may put links under the names pages take: a link is never written
// through nor replaced, and one leading to a file of the very bytes of an interrupted delivery's page is not
// taken for that page saved before.
TEST(FolderDestinationTest, ALinkUnderAPagesNameIsNeitherFollowedNorReplaced) {
    test::TempDir dir("tarnix-folder");
    const std::string base = "2026-03-05 14.07.09 Report - page ";
    // Holds exactly the bytes of page 1, so a search that followed the link would take it for the
    // page saved earlier.
    const fs::path elsewhere = dir.write("elsewhere.png", FileRenderer::page(1));
    fs::create_directories(dir / "out");
    fs::create_symlink(elsewhere, dir / "out" / (base + "1.png"));
    auto options = optionsFor(dir / "out", SaveFormat::images);
    options.renderer = std::make_shared<FileRenderer>(2, FileRenderer::End::whole);
    auto again = document("application/pdf", test::samplePDF({{}}), "Report");
    // The search for pages saved before runs only for an interrupted delivery, and that is where
    // the link could mislead it.
    again.deliveryInterrupted = true;
    const Delivery delivery = FolderDestination(options).deliver(again);
    // The link counts as a taken name, so page 1 moves on to (2). Page 2 finds its name free and
    // gets no number.
    EXPECT_EQ(fileNames(delivery), (std::vector<std::string>{base + "1 (2).png", base + "2.png"}));
    EXPECT_TRUE(fs::is_symlink(dir / "out" / (base + "1.png")));
    EXPECT_EQ(test::readBytes(elsewhere), FileRenderer::page(1));
    EXPECT_EQ(test::readBytes(dir / "out" / (base + "1 (2).png")), FileRenderer::page(1));
}

// A recognizer that writes its searchable copy into the file it is given: whole, or half and said to be whole.
class FileRecognizer final : public TextRecognizer {
public:
    // With `whole` false, half of the copy is written but its full size is still reported.
    explicit FileRecognizer(bool whole) : whole_(whole) {}
    // Static so that the test can compare the saved file with the same bytes.
    static Bytes copy() { return bytesOf("%PDF-1.7 searchable\n%%EOF\n"); }
    std::optional<TextLayerResult> addTextLayer(std::span<const uint8_t>) override {
        ADD_FAILURE() << "not by file";
        return std::nullopt;
    }
    std::optional<TextLayerFile> addTextLayerFile(std::span<const uint8_t>,
                                                  const std::function<FileDescriptor()>& open) override {
        const Bytes pdf = copy();
        const FileDescriptor file = open();
        const size_t written = whole_ ? pdf.size() : pdf.size() / 2;
        EXPECT_EQ(::write(file.get(), pdf.data(), written), static_cast<ssize_t>(written));
        // The size is that of the complete copy, whatever was written, and the delivery has to
        // notice the difference. The 1 is the page count used in the note.
        return TextLayerFile{pdf.size(), 1};
    }

private:
    bool whole_;
};

TEST(FolderDestinationTest, ASearchableCopyIsNamedOnlyWhole) {
    test::TempDir dir("tarnix-folder");
    const Bytes pdf = test::samplePDF({{}});
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole);
        const fs::path folder = dir / (whole ? "whole" : "cut");
        auto options = optionsFor(folder);
        options.textRecognizer = std::make_shared<FileRecognizer>(whole);
        options.wantsSearchable = true;
        const Delivery delivery = FolderDestination(options).deliver(document("application/pdf", pdf));
        ASSERT_EQ(delivery.files.size(), 1u);
        // When the copy is cut short, the PDF that arrived is saved in its place. Unlike a broken
        // page image, this does not fail the delivery, because the original is still at hand.
        EXPECT_EQ(test::readBytes(delivery.files[0]), whole ? FileRecognizer::copy() : pdf);
        EXPECT_EQ(delivery.notes,
                  std::vector<std::string>{whole ? "Added searchable text to 1 page."
                                                 : "Could not add searchable text (rendering failed: the text layer came "
                                                   "back incomplete); saved the PDF as it arrived."});
        // One file only, so the half-written copy is not left beside the original, not even under
        // a hidden name.
        EXPECT_EQ(namesIn(folder), std::set<std::string>{delivery.files[0].filename().string()});
    }
}

// The render helper's document process writes the pages into a folder whose disk fills up: the delivery fails
// with the disk's error, nothing is left in the folder, and the space comes back for the next document.
TEST(FolderDestinationTest, PagesDrawnIntoAFullDiskFailAndLeaveNothing) {
    test::TempDir dir("tarnix-folder");
    const fs::path small = dir / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        fs::path path;
        // Runs before the temporary directory is cleaned up, because `unmount` is declared after
        // `dir`.
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    auto options = optionsFor(small / "out", SaveFormat::images);
    options.renderer = std::make_shared<PopplerRenderer>();
    FolderDestination destination(options);
    // Pages of a few dozen KB each: the disk is full long before the last. The message names the page that could
    // not be written and the folder.
    const auto error = test::thrownError<Error>(
        [&] { destination.deliver(document("application/pdf", test::samplePDF(std::vector<test::SamplePage>(100)))); });
    ASSERT_TRUE(error);
    // Which page hits the limit depends on how well the pages compress, so the test accepts any
    // page number from 1 up but the rest of the message must match.
    EXPECT_TRUE(std::regex_match(std::string(error->what()),
                                 std::regex("page [1-9][0-9]* could not be written to " + (small / "out").string() +
                                            ": No space left on device")))
        << error->what();
    EXPECT_TRUE(namesIn(small / "out").empty());
    // Works only if the pages drawn before the failure gave their space back. A single page takes
    // the plain name without a number.
    EXPECT_EQ(fileNames(destination.deliver(document("application/pdf", test::samplePDF({{}})))),
              std::vector<std::string>{"2026-03-05 14.07.09 Report.png"});
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// Hands on two pages, lets the test change the folder as a user might meanwhile, then ends: with the third page
// or with a failure.
class InterruptedRenderer final : public PageRenderer {
public:
    // `meanwhile` runs once, after two pages were handed on and before the renderer ends, so the
    // folder changes in the middle of a save.
    InterruptedRenderer(std::function<void()> meanwhile, bool fails) : meanwhile_(std::move(meanwhile)), fails_(fails) {}
    void renderPages(std::span<const uint8_t>, double, const PageHandler& page) override {
        page(1, 3, PNGWriter::encode(Bitmap(1, 1, 1, Bytes{1})));
        page(2, 3, PNGWriter::encode(Bitmap(1, 1, 1, Bytes{2})));
        // At this point pages 1 and 2 are in the folder. What follows, page 3 or the error, meets
        // the folder as the user left it.
        meanwhile_();
        if (fails_) throw RenderError::failed("page 3 could not be drawn");
        page(3, 3, PNGWriter::encode(Bitmap(1, 1, 1, Bytes{3})));
    }

private:
    std::function<void()> meanwhile_;
    bool fails_;
};

// A save cut part-way removes only the files it wrote, each while it is still that very file, and through the
// folder it opened at the start: a user's file that took a page's name stays, and so does everything in a folder
// a link put in place of the printer's leads to. The whole save goes into the folder it began in.
TEST(FolderDestinationTest, ACutSaveRemovesOnlyTheVeryFilesItWroteInTheFolderItBeganIn) {
    const std::string page1 = "Report - page 1.png";
    const std::string page2 = "Report - page 2.png";
    const std::string page3 = "Report - page 3.png";
    struct Case {
        const char* name;
        // What the user does after two pages were saved, in the printer's folder `folder`, with `other` a folder
        // of theirs beside it and `moved` the name the printer's folder may be renamed to.
        std::function<void(const fs::path& folder, const fs::path& other, const fs::path& moved)> meanwhile;
        bool fails;
        // Name and contents of every file expected in the three folders afterwards.
        std::map<std::string, std::string> inFolder, inOther, inMoved;
    };
    // The other folder has files under the very names of the pages. If the delivery went by path
    // through a link, it would delete or number around these, and the contents would give it away.
    const std::map<std::string, std::string> othersOwn{{page1, "other 1"}, {page2, "other 2"}, {page3, "other 3"}};
    // The two maps for the printer's folder say what must survive. A page is removed after a
    // failure only where its name still leads to the unchanged file that was written, so an
    // untouched page goes, while a file of the user's under that name stays.
    const std::vector<Case> cases{
        {"the same files", [](const fs::path&, const fs::path&, const fs::path&) {}, true, {}, othersOwn, {}},
        {"a page renamed and a file of the user's renamed into its name",
         [&](const fs::path& folder, const fs::path&, const fs::path&) {
             // Renaming keeps the file but not the name. The delivery knows its pages by name and
             // file together, so "kept.png" stays although it holds a page, and page 1 is now the
             // user's "mine". Page 2 is untouched and goes.
             fs::rename(folder / page1, folder / "kept.png");
             test::writeText(folder / "mine.png", "mine");
             fs::rename(folder / "mine.png", folder / page1);
         },
         true, {{"kept.png", "page"}, {page1, "mine"}}, othersOwn, {}},
        {"a page overwritten in place by the user",
         [&](const fs::path& folder, const fs::path&, const fs::path&) { test::writeText(folder / page2, "edited"); },
         true, {{page2, "edited"}}, othersOwn, {}},
        {"a page gone", [&](const fs::path& folder, const fs::path&, const fs::path&) { fs::remove(folder / page1); },
         true, {}, othersOwn, {}},
        {"the folder swapped for a link to another folder of the user's",
         [](const fs::path& folder, const fs::path& other, const fs::path& moved) {
             // From here the folder's path leads to the user's other folder, while the pages lie
             // in the renamed one. The clean-up must empty the renamed folder and leave the other
             // alone.
             fs::rename(folder, moved);
             fs::create_directory_symlink(other, folder);
         },
         true, {}, othersOwn, {}},
        {"the folder swapped for a link, and the save goes on",
         [](const fs::path& folder, const fs::path& other, const fs::path& moved) {
             // The same swap, but the renderer goes on. Page 3 has to join the first two in the
             // renamed folder, although the path now leads elsewhere.
             fs::rename(folder, moved);
             fs::create_directory_symlink(other, folder);
         },
         false, {}, othersOwn, {{page1, "page"}, {page2, "page"}, {page3, "page"}}},
    };
    // What is in a folder: each name with its contents, a page of this save read as "page".
    const auto contents = [](const fs::path& folder) {
        std::map<std::string, std::string> found;
        // With an error code, a folder that can't be opened gives an empty map instead of an
        // exception.
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string text = test::readText(it->path());
            // PNG files begin with these bytes. Calling each of them "page" keeps picture data out
            // of the table and out of failure messages.
            found[it->path().filename().string()] = text.starts_with("\x89PNG") ? "page" : text;
        }
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because the cases rename folders and leave links behind.
        test::TempDir dir("tarnix-folder");
        const fs::path folder = dir / "Print";
        const fs::path other = dir / "Other";
        const fs::path moved = dir / "Print.old";
        fs::create_directories(folder);
        fs::create_directories(other);
        for (const auto& [name, text] : othersOwn) test::writeText(other / name, text);
        FolderDestination::Options options = optionsFor(folder, SaveFormat::images);
        // Leaves date and time out, so the names are just those listed at the top of the test.
        options.nameTemplate = FileNameTemplate("{job}");
        // The lambda refers to variables of this round of the loop. That holds because the
        // destination that calls it ends with the same round.
        options.renderer = std::make_shared<InterruptedRenderer>([&] { c.meanwhile(folder, other, moved); }, c.fails);
        FolderDestination destination(options);
        if (c.fails) {
            EXPECT_THROW(destination.deliver(document("application/pdf", test::samplePDF({{}}), "Report")), RenderError);
        } else {
            const Delivery delivery = destination.deliver(document("application/pdf", test::samplePDF({{}}), "Report"));
            // The delivery reports the usual names even when the folder was swapped during the
            // save.
            EXPECT_EQ(fileNames(delivery), (std::vector<std::string>{page1, page2, page3}));
        }
        // A link here means that the case swapped the folder, so the pages have to be looked for
        // under the new name of the old one.
        if (fs::is_symlink(folder)) {
            EXPECT_EQ(contents(moved), c.inMoved);
        } else {
            EXPECT_EQ(contents(folder), c.inFolder);
        }
        // Checked in every case: the user's other folder must be exactly as it was filled at the
        // start.
        EXPECT_EQ(contents(other), c.inOther);
    }
}

}  // namespace
}  // namespace tarnix
