// A folder printer behind the test server, printed to by ipptool and by a private cupsd: what lands in the
// folder is checked with the tools people open such files with (qpdf, pngcheck, pdftoppm, exiftool).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/file_descriptor.h"
#include "delivery/folder_destination.h"
#include "integration/ipptool_support.h"
#include "integration/private_cupsd.h"
#include "integration/test_server.h"
#include "printer/job_log.h"
#include "printer/printer_router.h"
#include "printer/spool_record.h"
#include "printer/virtual_printer.h"
#include "rendering/helper_document_reader.h"
#include "rendering/poppler_renderer.h"
#include "testkit/file_contents.h"
#include "testkit/fontconfig_leaks.h"
#include "testkit/pdf_builder.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::PrivateCupsd;
using testing_support::TestServer;
using testing_support::ipptool::Folder;
using testing_support::ipptool::makeDocuments;

// The test printer's configuration, saving through a real folder destination.
struct FolderPrinter {
    // Members are destroyed in reverse order, so the server goes before the router and the printer
    // it answers for.
    std::shared_ptr<VirtualPrinter> printer;
    std::shared_ptr<PrinterRouter> router;
    std::unique_ptr<TestServer> server;

    // The order matters: the server is built on a still empty router, because the printer's
    // options need the port the server reports. The printer is therefore made second and added to
    // the router last.
    explicit FolderPrinter(FolderDestination::Options options, VirtualPrinter::Options printerOptions = {}) {
        router = std::make_shared<PrinterRouter>();
        // The handler captures its own shared pointer by value, so it keeps the router alive by
        // itself and does not depend on this struct's address.
        auto served = router;
        server = std::make_unique<TestServer>(
            [served](const HTTPRequest& request, const std::string& remoteAddress) {
                return served->respond(request, remoteAddress);
            },
            TestServer::Options{});
        printer = std::make_shared<VirtualPrinter>(
            testing_support::servedPrinterConfiguration(0), std::make_shared<FolderDestination>(std::move(options)),
            std::make_shared<JobLog>(std::nullopt), [&] {
                // Replaces whatever fallback address the caller passed, since the port is known
                // only once the server exists. The lambda runs on the spot, so the options are
                // complete before the printer sees them.
                printerOptions.fallbackHostAndPort = "127.0.0.1:" + std::to_string(server->port());
                return std::move(printerOptions);
            }());
        // Until this line the router has no printer to hand a request to, so a caller must not
        // print before the constructor returns.
        router->add(printer);
    }

    std::string uri() const {
        return "ipp://127.0.0.1:" + std::to_string(server->port()) + "/" + testing_support::ServedPrinter::kResourcePath;
    }
};

std::string shell(const std::string& command) {
    // The exit status is dropped here, so a failed command shows up only as text that differs from
    // what was expected. Callers compare the result with plain strings such as "3" and put it into
    // file names, so they count on it coming without a trailing newline.
    return ProcessRunner().run("/bin/sh", {"-c", command}, 120).output;
}

// For commands whose verdict is their exit status, such as qpdf --check, where the output does not
// matter.
int shellStatus(const std::string& command) { return ProcessRunner().run("/bin/sh", {"-c", command}, 120).status; }

// Single quotes keep the spaces in names like "Scan - page 1.png" from splitting the argument. The
// path itself must hold no single quote, as that would end the quoting.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    // Lists whatever lies directly in the folder, so comparing the whole set also catches
    // leftovers and extra files. The iterator throws when the folder does not exist, which is why
    // the polling loops below ask fs::exists first.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Print-Job with a job name of our choosing, through ipptool.
void printWithIpptool(const fs::path& work, const std::string& uri, const fs::path& file, const std::string& jobName) {
    // Written once for each work folder and then reused: the job name comes in through -d as
    // $jobname, so the text is the same for every job.
    const fs::path test = work / "print-named.test";
    if (!fs::exists(test)) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before ipptool reads it.
        std::ofstream(test) << testing_support::ipptool::printJobTest("$jobname", "$user", "$filetype", "job-id");
    }
    const CommandResult result = ProcessRunner().run(
        testing_support::ipptool::kIpptool,
        {"-T", "30", "-d", "jobname=" + jobName, "-f", file.string(), uri, test.string()}, 120);
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(result.status, 0) << result.output;
}

// "2479 x 3508 (300 dpi)": a PNG's size as pngcheck reads its header and resolution chunk.
std::string pngFacts(const fs::path& png) {
    const std::string out = shell("pngcheck -v " + quoted(png));
    std::string facts;
    // The size stands on its line before " image, ": a line "  2479 x 3508 image, 24-bit RGB"
    // yields "2479 x 3508" once the indent is cut off.
    const size_t image = out.find(" image, ");
    if (image != std::string::npos) {
        // If the match is on the first line, rfind gives npos, and npos + 1 wraps to 0, the start
        // of the output.
        const size_t line = out.rfind('\n', image);
        facts = out.substr(line + 1, image - line - 1);
        facts.erase(0, facts.find_first_not_of(' '));
    }
    // Takes the text between the last "(" before " dpi)" and that mark, "300" from "(300 dpi)". A
    // PNG without a resolution gets no such suffix, so a comparison that expects one fails.
    const size_t dpi = out.find(" dpi)");
    if (dpi != std::string::npos) {
        const size_t open = out.rfind('(', dpi);
        facts += " (" + out.substr(open + 1, dpi - open - 1) + " dpi)";
    }
    return facts;
}

TEST(FolderPrinter, DocumentModeThroughIpptoolSavesCheckedFilesUnderThePattern) {
    Folder work("tarnix-folder-printer");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(work.path(), {}));
    FolderDestination::Options options;
    options.folder = work.path() / "saved";
    // With this pattern a job "Minutes.pdf" from user ann should become "Minutes by ann.pdf": the
    // extension of the job name is dropped and that of the saved file put at the end.
    options.nameTemplate = FileNameTemplate("{job} by {user}");
    options.reader = std::make_shared<HelperDocumentReader>();
    // The options are copied into the printer, so options.folder can still be used for the checks
    // below.
    FolderPrinter served(options);

    ASSERT_NO_FATAL_FAILURE(printWithIpptool(work.path(), served.uri(), work.path() / "document-a4.pdf", "Minutes.pdf"));
    ASSERT_NO_FATAL_FAILURE(printWithIpptool(work.path(), served.uri(), work.path() / "color.jpg", "IMG_0001.JPG"));
    ASSERT_NO_FATAL_FAILURE(
        printWithIpptool(work.path(), served.uri(), work.path() / "document-a4-srgb-8-300dpi.pwg", "Scan"));
    // A hostile name stays a name inside the folder.
    ASSERT_NO_FATAL_FAILURE(printWithIpptool(work.path(), served.uri(), work.path() / "document-a4.pdf", "../../etc/passwd"));
    // An accepted job may still be on its way to the folder when ipptool returns, so the folder is
    // listed only after the deliveries have ended.
    served.printer->waitForDeliveries();

    // The jobs carry ipptool's $user, which is expected to be the same login name that id prints.
    const std::string user = shell("id -un");
    // The extension follows what was saved: the JPEG stays .jpg although its job was called .JPG,
    // and the raster job becomes a PDF. In "../../etc/passwd" the dots and slashes leave only "etc
    // passwd", one plain name.
    EXPECT_EQ(namesIn(options.folder), (std::set<std::string>{"Minutes by " + user + ".pdf", "IMG_0001 by " + user + ".jpg",
                                                              "Scan by " + user + ".pdf", "etc passwd by " + user + ".pdf"}));
    // The JPEG is left out here because qpdf reads only PDFs; it is compared byte by byte further
    // down.
    for (const std::string name : {"Minutes", "Scan", "etc passwd"}) {
        const fs::path pdf = options.folder / (name + " by " + user + ".pdf");
        EXPECT_EQ(shellStatus("qpdf --check " + quoted(pdf) + " >/dev/null"), 0) << pdf;
    }
    // The raster's three pages must all be in the one PDF.
    EXPECT_EQ(shell("pdfinfo " + quoted(options.folder / ("Scan by " + user + ".pdf")) + " | awk '/^Pages:/ {print $2}'"), "3");
    // cmp is silent when the files match, so echo supplies a word to compare; if they differ, its
    // message appears in the failure instead.
    EXPECT_EQ(shell("cmp " + quoted(work.path() / "color.jpg") + " " + quoted(options.folder / ("IMG_0001 by " + user + ".jpg")) +
                    " && echo same"),
              "same");
}

TEST(FolderPrinter, ImagesModeThroughIpptoolGivesPngsAtTheResolutionAndPhotosAsJpeg) {
    Folder work("tarnix-folder-printer");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(work.path(), {}));
    FolderDestination::Options options;
    options.folder = work.path() / "saved";
    options.format = SaveFormat::images;
    options.renderer = PageRenderers::platformDefault();
    // Half the 300 dpi of the raster document, so the checks below can tell pages drawn at this
    // setting from raster pages passed on at their own resolution.
    options.resolution = 150;
    options.nameTemplate = FileNameTemplate("{job}");
    options.reader = std::make_shared<HelperDocumentReader>();
    FolderPrinter served(options);

    ASSERT_NO_FATAL_FAILURE(printWithIpptool(work.path(), served.uri(), work.path() / "document-a4.pdf", "Report.pdf"));
    ASSERT_NO_FATAL_FAILURE(
        printWithIpptool(work.path(), served.uri(), work.path() / "document-a4-srgb-8-300dpi.pwg", "Scan"));
    // A PDF that holds a photo, to show that such a page is saved as a JPEG and not drawn as a
    // PNG.
    const fs::path photo = fs::path(TARNIX_FIXTURES) / "photo/img2pdf-rotate90.pdf";
    ASSERT_NO_FATAL_FAILURE(printWithIpptool(work.path(), served.uri(), photo, "Holiday.pdf"));
    served.printer->waitForDeliveries();

    // The three-page documents get " - page N" before the extension, while the photo, a single
    // file, keeps the bare job name.
    EXPECT_EQ(namesIn(options.folder),
              (std::set<std::string>{"Report - page 1.png", "Report - page 2.png", "Report - page 3.png", "Scan - page 1.png",
                                     "Scan - page 2.png", "Scan - page 3.png", "Holiday.jpg"}));
    // The pages are the size pdftoppm draws at 150 dpi, and say so.
    ASSERT_EQ(shellStatus("pdftoppm -r 150 -png -f 1 -l 1 " + quoted(work.path() / "document-a4.pdf") + " " +
                          quoted(work.path() / "peer")),
              0);
    // pdftoppm rounds each side up (842 points give 1754.2 pixels, drawn as 1755); pages are drawn at the
    // nearest whole pixel, so the sides agree within one.
    EXPECT_EQ(pngFacts(work.path() / "peer-1.png"), "1240 x 1755 (150 dpi)");
    // Only the height differs from the peer: 842 points give 1754.2 pixels, 1754 to the nearest
    // and 1755 rounded up. The A4 width of 595 points gives 1239.6, which is 1240 either way.
    for (int page = 1; page <= 3; ++page) {
        const fs::path png = options.folder / ("Report - page " + std::to_string(page) + ".png");
        EXPECT_EQ(shellStatus("pngcheck -q " + quoted(png)), 0) << png;
        EXPECT_EQ(pngFacts(png), "1240 x 1754 (150 dpi)") << png;
        // Ghostscript made the raster pages 2479 x 3508 at 300 dpi; they come out as they are.
        EXPECT_EQ(pngFacts(options.folder / ("Scan - page " + std::to_string(page) + ".png")), "2479 x 3508 (300 dpi)");
    }
    // The photo comes back as its JPEG, turned by its orientation tag as the page showed it.
    EXPECT_EQ(shell("exiftool -s3 -n -Orientation " + quoted(options.folder / "Holiday.jpg")), "6");
}

TEST(FolderPrinter, PrintedThroughAPrivateCupsdWithLp) {
    // A missing cupsd fails the test instead of skipping it, so an incomplete setup does not go
    // unnoticed.
    ASSERT_TRUE(fs::exists("/usr/sbin/cupsd")) << "cupsd is missing: install the packages of scripts/packages";
    Folder work("tarnix-folder-cups");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(work.path(), {}));
    FolderDestination::Options options;
    options.folder = work.path() / "saved";
    options.nameTemplate = FileNameTemplate("{job}");
    FolderPrinter served(options);
    PrivateCupsd cups(work.path() / "cups");
    ASSERT_TRUE(cups.started()) << cups.output();
    const std::string queue = "folder";
    // With -m everywhere CUPS asks the printer for its attributes and builds the queue from them,
    // so the test server must already be answering. After -p, -E enables the queue and lets it
    // accept jobs; before it, -E would ask for encryption.
    CommandResult added = cups.run("lpadmin", {"-p", queue, "-E", "-v", served.uri(), "-m", "everywhere"});
    ASSERT_EQ(added.status, 0) << added.output;
    const fs::path ppd = work.path() / "cups/ppd" / (queue + ".ppd");
    // Waits up to 10 seconds (200 times 50 ms) for the queue's PPD, so that no job is sent to a
    // queue that is still being set up.
    for (int i = 0; i < 200 && !fs::exists(ppd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ppd)) << cups.errorLog();

    for (const auto& [file, title] : std::vector<std::pair<std::string, std::string>>{{"document-a4.pdf", "Letter to Ann"},
                                                                                      {"color.jpg", "Photo of Bo"}}) {
        CommandResult queued = cups.run("lp", {"-d", queue, "-o", "media=A4", "-t", title, (work.path() / file).string()});
        ASSERT_EQ(queued.status, 0) << queued.output;
    }
    const std::set<std::string> expected{"Letter to Ann.pdf", "Photo of Bo.jpg"};
    // lp returns once cupsd has queued the job, which may be before the printer has heard of it,
    // so waiting for the printer's deliveries would not be enough. The folder is polled instead,
    // for about 60 seconds at most.
    for (int i = 0; i < 600 && (!fs::exists(options.folder) || namesIn(options.folder) != expected); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(options.folder)) << cups.errorLog();
    // The loop also ends when time runs out, so the names are compared once more, with the CUPS
    // log to explain a difference.
    EXPECT_EQ(namesIn(options.folder), expected) << cups.errorLog();
    EXPECT_EQ(shellStatus("qpdf --check " + quoted(options.folder / "Letter to Ann.pdf") + " >/dev/null"), 0);
    // The name shows only which extension was chosen; file looks at the content.
    EXPECT_EQ(shell("file -b --mime-type " + quoted(options.folder / "Photo of Bo.jpg")), "image/jpeg");
}

// A document of three Letter pages whose only text is "Page 1", "Page 2" and "Page 3", as PDF and as PostScript.
std::string threePagePDF() {
    // References count objects from 1 in the order of this list: 1 is the catalog, 2 the page
    // tree, 3 the font. The pages and their contents must follow in turn, or /Kids and /Contents
    // point at the wrong objects.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R] /Count 3 >>",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    for (int page = 1; page <= 3; ++page) {
        // Page n is object 2 + 2n and its content the one after it: page 1 is object 4 with
        // content 5, page 3 is object 8 with content 9.
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                          ">> /Contents " + std::to_string(4 + 2 * page - 1) + " 0 R >>");
        objects.push_back(test::streamBody("BT /F1 48 Tf 72 600 Td (Page " + std::to_string(page) + ") Tj ET"));
    }
    return stringOf(test::buildPDF(objects));
}

std::string threePagePostScript() {
    // Same page size, font and text position as the PDF, so both files can be held to the same
    // expected texts. The %% comments tell tools that handle whole pages where each one begins.
    std::string ps = "%!PS-Adobe-3.0\n%%Pages: 3\n%%BoundingBox: 0 0 612 792\n%%EndComments\n";
    for (int page = 1; page <= 3; ++page) {
        ps += "%%Page: " + std::to_string(page) + " " + std::to_string(page) +
              "\n/Helvetica findfont 48 scalefont setfont 72 600 moveto (Page " + std::to_string(page) +
              ") show showpage\n";
    }
    return ps + "%%EOF\n";
}

// The text of each page of a PDF, as pdftotext reads it, trimmed.
std::vector<std::string> pageTexts(const fs::path& pdf) {
    std::vector<std::string> texts;
    // Asks for one page at a time without knowing the count. Reading past the end stops the loop,
    // whether pdftotext reports an error or prints nothing.
    for (int page = 1;; ++page) {
        const std::string number = std::to_string(page);
        const CommandResult result =
            ProcessRunner().run("/usr/bin/pdftotext", {"-q", "-f", number, "-l", number, pdf.string(), "-"}, 60);
        if (result.status != 0) break;
        // pdftotext ends a page with a form feed, which isspace counts as space. The cast is
        // needed because isspace is undefined for negative char values.
        std::string text = result.output;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
        // An empty first page is kept as "", so a blank document differs from one that could not
        // be read. A blank page later on ends the list.
        if (text.empty() && page > 1) break;
        texts.push_back(text);
        // A bound for the loop, well above the three pages expected here.
        if (page >= 10) break;
    }
    return texts;
}

// A folder keeps pages first to last, so the printer tells CUPS so: the queue CUPS makes from it with lpadmin -m
// everywhere keeps the pages in order, and a PDF and a PostScript file printed with plain lp arrive with their
// pages as they were sent, not reversed as for a face-up tray.
TEST(FolderPrinter, PagesPrintedThroughAPrivateCupsdArriveInOrder) {
    ASSERT_TRUE(fs::exists("/usr/sbin/cupsd")) << "cupsd is missing: install the packages of scripts/packages";
    ASSERT_TRUE(fs::exists("/usr/bin/pdftotext")) << "pdftotext is missing: install the packages of scripts/packages";
    Folder work("tarnix-folder-order");
    std::ofstream(work.path() / "three.pdf", std::ios::binary) << threePagePDF();
    std::ofstream(work.path() / "three.ps", std::ios::binary) << threePagePostScript();
    FolderDestination::Options options;
    options.folder = work.path() / "saved";
    options.nameTemplate = FileNameTemplate("{job}");
    FolderPrinter served(options);
    PrivateCupsd cups(work.path() / "cups");
    ASSERT_TRUE(cups.started()) << cups.output();
    CommandResult added = cups.run("lpadmin", {"-p", "folder", "-E", "-v", served.uri(), "-m", "everywhere"});
    ASSERT_EQ(added.status, 0) << added.output;
    const fs::path ppd = work.path() / "cups/ppd/folder.ppd";
    for (int i = 0; i < 200 && !fs::exists(ppd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ppd)) << cups.errorLog();
    const std::string description = test::readText(ppd);
    // With this entry in the PPD, CUPS's filters would send the last page first.
    EXPECT_EQ(description.find("*DefaultOutputOrder: Reverse"), std::string::npos) << description;

    // The two files enter CUPS as different types and take different filter paths, so the page
    // order is checked on both. The PostScript file is expected as a PDF too.
    for (const auto& [file, title] : std::vector<std::pair<std::string, std::string>>{
             {"three.pdf", "PDF pages"}, {"three.ps", "PostScript pages"}}) {
        CommandResult queued = cups.run("lp", {"-d", "folder", "-t", title, (work.path() / file).string()});
        ASSERT_EQ(queued.status, 0) << queued.output;
    }
    const std::set<std::string> expected{"PDF pages.pdf", "PostScript pages.pdf"};
    for (int i = 0; i < 600 && (!fs::exists(options.folder) || namesIn(options.folder) != expected); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(namesIn(options.folder), expected) << cups.errorLog();
    for (const std::string& name : expected) {
        // Comparing whole lists checks order and count together: a reversed job would give "Page
        // 3", "Page 2", "Page 1", and a lost page a shorter list.
        EXPECT_EQ(pageTexts(options.folder / name), (std::vector<std::string>{"Page 1", "Page 2", "Page 3"})) << name;
    }
}

// Get-Printer-Attributes through ipptool, expecting printer-state-reasons to hold `reason`.
int stateReasonsWithIpptool(const fs::path& work, const std::string& uri, const std::string& reason) {
    // Shared by the calls within one work folder, as the expected reason is passed in as $reason.
    const fs::path test = work / "state-reasons.test";
    if (!fs::exists(test)) {
        // The stream lives only in this block, so the file is closed before ipptool opens it.
        std::ofstream out(test);
        out << "{\n NAME \"Printer state reasons\"\n OPERATION Get-Printer-Attributes\n GROUP operation-attributes-tag\n"
               " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
               " ATTR uri printer-uri $uri\n ATTR keyword requested-attributes printer-state-reasons\n"
               " STATUS successful-ok\n EXPECT printer-state-reasons OF-TYPE keyword WITH-VALUE \"$reason\"\n}\n";
    }
    const CommandResult result = ProcessRunner().run(testing_support::ipptool::kIpptool,
                                                     {"-T", "30", "-d", "reason=" + reason, uri, test.string()}, 120);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded with
    // ipptool's output and the status handed back for the caller to check.
    if (result.status != 0) ADD_FAILURE() << result.output;
    return result.status;
}

// A folder the service cannot write to: made read-only (a read-only mount) or immutable (chattr +i). Undone
// when it goes. `made` is false when this system cannot do it.
class UnwritableFolder {
public:
    // Permission bits would not do, since root writes past them; a read-only mount and the
    // immutable flag stop root as well. The folder must exist first, both as a mount point and to
    // carry the flag.
    UnwritableFolder(fs::path folder, bool immutable) : folder_(std::move(folder)), immutable_(immutable) {
        fs::create_directories(folder_);
        if (immutable_) {
            made_ = setImmutable(true);
        } else {
            // Done in two steps, a writable tmpfs and then a read-only remount. If the second
            // fails, made_ is false but mounted_ stays true, so undo() still takes the mount away.
            made_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m") == 0;
            mounted_ = made_;
            made_ = made_ && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        }
    }
    ~UnwritableFolder() { undo(); }
    // A copy would undo the same mount or flag a second time.
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    bool made() const { return made_; }
    // Writable again.
    void undo() {
        // May be called more than once: the tests call it midway and the destructor calls it
        // again, and the cleared flags make the second call do nothing.
        if (immutable_ && made_) setImmutable(false);
        // Detaches the mount even if something still has the folder open. What appears again is
        // the ordinary directory underneath, which can be written.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        made_ = false;
        mounted_ = false;
    }

private:
    bool setImmutable(bool on) {
        FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        // The current flags are read first so that only the immutable bit changes. A file system
        // without such flags fails here, made() stays false, and the test is skipped.
        if (!folder || ::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return ::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }

    fs::path folder_;
    bool immutable_;
    bool made_ = false;
    // Kept apart from made_, because a tmpfs can be mounted without having become read-only.
    bool mounted_ = false;
};

// Prints to a folder the service cannot write, read-only and then immutable, from ipptool or through a private
// cupsd's queue: the job fails, the document is kept whole where it is printed again from, the printer's state
// reasons show the trouble, and a save that works again clears them.
void checkAFolderThatCannotBeWritten(bool throughCups) {
    // The skip returns from this function, and the tests that call it do nothing afterwards.
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount and chattr +i need root";
    if (throughCups) {
        ASSERT_TRUE(fs::exists("/usr/sbin/cupsd")) << "cupsd is missing: install the packages of scripts/packages";
    }
    for (const bool immutable : {false, true}) {
        SCOPED_TRACE(immutable ? "immutable folder" : "read-only folder");
        Folder work("tarnix-folder-unwritable");
        ASSERT_NO_FATAL_FAILURE(makeDocuments(work.path(), {}));
        FolderDestination::Options options;
        options.folder = work.path() / "saved";
        options.nameTemplate = FileNameTemplate("{job}");
        const fs::path archive = work.path() / "archive";
        // Spool and archive lie outside the folder that is made unwritable, so a document can
        // still be kept when its save fails. Each round has its own work folder and starts with an
        // empty archive.
        FolderPrinter served(options, {.spool = work.path() / "spool", .failedArchive = archive});
        // Declared after the work folder, so it is destroyed first: the mount or flag is gone by
        // the time the work folder is.
        UnwritableFolder unwritable(options.folder, immutable);
        if (!unwritable.made()) {
            // The read-only round comes first, so it has already run when the immutable one has to
            // be skipped.
            if (immutable) GTEST_SKIP() << "this file system has no immutable flag";
            GTEST_SKIP() << "cannot mount a read-only tmpfs here";
        }

        // Taken into the spool at once, then the save fails.
        std::unique_ptr<PrivateCupsd> cups;
        if (throughCups) {
            cups = std::make_unique<PrivateCupsd>(work.path() / "cups");
            ASSERT_TRUE(cups->started()) << cups->output();
            const CommandResult added = cups->run("lpadmin", {"-p", "folder", "-E", "-v", served.uri(), "-m", "everywhere"});
            ASSERT_EQ(added.status, 0) << added.output;
            const fs::path ppd = work.path() / "cups/ppd/folder.ppd";
            for (int i = 0; i < 200 && !fs::exists(ppd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(fs::exists(ppd)) << cups->errorLog();
            const CommandResult queued = cups->run(
                "lp", {"-d", "folder", "-o", "media=A4", "-t", "Minutes", (work.path() / "document-a4.pdf").string()});
            ASSERT_EQ(queued.status, 0) << queued.output;
            // Through cupsd the job may not have reached the printer yet, and there would be no
            // delivery to wait for. So the printer's latest job is polled until it exists and has
            // ended, for about 120 seconds at most.
            const auto ended = [&] {
                const std::vector<Job> jobs = served.printer->recentJobs(1);
                return !jobs.empty() && jobs[0].state.isTerminal();
            };
            for (int i = 0; i < 1200 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(ended()) << cups->errorLog();
        } else {
            ASSERT_NO_FATAL_FAILURE(
                printWithIpptool(work.path(), served.uri(), work.path() / "document-a4.pdf", "Minutes"));
        }
        served.printer->waitForDeliveries();
        const std::vector<Job> jobs = served.printer->recentJobs(1);
        ASSERT_EQ(jobs.size(), 1u);
        // The print request itself succeeded; the failure shows only afterwards, in the job's
        // state and message.
        EXPECT_EQ(jobs[0].state, IPPJobState::aborted);
        EXPECT_TRUE(jobs[0].stateMessage.starts_with("Could not save: ")) << jobs[0].stateMessage;
        EXPECT_EQ(stateReasonsWithIpptool(work.path(), served.uri(), VirtualPrinter::kDeliveryProblemReason), 0);

        // The document is kept, whole, with the record it is printed again from.
        std::vector<fs::path> kept;
        // Searched at every depth, so the check does not depend on how the archive arranges its
        // folders. Only PDFs are counted, because each has its record beside it.
        for (const auto& entry : fs::recursive_directory_iterator(archive)) {
            if (entry.path().extension() == ".pdf") kept.push_back(entry.path());
        }
        ASSERT_EQ(kept.size(), 1u);
        if (throughCups) {
            // CUPS's filters wrote the PDF anew: it is whole, not the same bytes.
            EXPECT_EQ(shellStatus("qpdf --check " + quoted(kept[0]) + " >/dev/null"), 0);
        } else {
            EXPECT_EQ(shell("cmp " + quoted(kept[0]) + " " + quoted(work.path() / "document-a4.pdf") + " && echo same"),
                      "same");
        }
        const auto record = SpoolRecord::readBeside(kept[0]);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->deliveryFailed, true);

        // Must come before the reprint, or that save would fail like the first.
        unwritable.undo();
        // Uses the kept bytes and their record, not the original file, so this also shows that the
        // archive is enough to print from. The job name "Minutes" has to come back from the record
        // for the file name below to match.
        served.printer->reprint(test::readBytes(kept[0]), *record, served.printer->config().name);
        // Waits up to 30 seconds for the file to appear. The wait for deliveries after it lets the
        // save finish, so qpdf reads a complete file and the state reasons are up to date.
        for (int i = 0; i < 600 && !fs::exists(options.folder / "Minutes.pdf"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        served.printer->waitForDeliveries();
        EXPECT_EQ(shellStatus("qpdf --check " + quoted(options.folder / "Minutes.pdf") + " >/dev/null"), 0);
        // In IPP, "none" stands alone when there is no reason to report, so finding it means the
        // delivery problem has been cleared.
        EXPECT_EQ(stateReasonsWithIpptool(work.path(), served.uri(), "none"), 0);
    }
}

TEST(FolderPrinter, AFolderThatCannotBeWrittenKeepsTheDocumentUntilItIsPrintedAgain) {
    checkAFolderThatCannotBeWritten(false);
}

TEST(FolderPrinter, AFolderThatCannotBeWrittenKeepsWhatCameThroughAPrivateCupsd) {
    checkAFolderThatCannotBeWritten(true);
}

}  // namespace
}  // namespace tarnix
