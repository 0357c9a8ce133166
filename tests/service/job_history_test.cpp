#include "service/job_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "conversion/conversion.h"
#include "conversion/jpeg_info.h"
#include "conversion/raster_decoder.h"
#include "delivery/page_renderer.h"
#include "common/time_format.h"
#include "printer/retention.h"
#include "rendering/poppler_renderer.h"
#include "printer/spool_record.h"
#include "printer/virtual_printer_support.h"
#include "testkit/file_contents.h"
#include "testkit/fontconfig_leaks.h"
#include "testkit/run_tool.h"
#include "testkit/sample_pdf.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing_support::attribute;
using testing_support::ippRequest;
using testing_support::PrinterRig;

// The shared tool helpers, under the short names these tests read best with.
const auto arg = test::quotedPath;
const auto run = test::runOrFail;
const auto output = test::toolOutput;

const JobHistory::Visibility everyone = [](const std::optional<std::string>&) { return true; };

IPPMessage printJob(const std::string& user, const std::string& name) {
    return ippRequest(IPPOperation::printJob,
                      {attribute("requesting-user-name", IPPValue::name(user)),
                       attribute("job-name", IPPValue::name(name))});
}

std::vector<std::string> ids(const std::vector<HistoryItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
}

// The archive as a printer leaves it: documents kept in day folders with their sidecars, listed newest first
// with every field, found by search terms, hidden by the visibility hook.
TEST(JobHistoryTest, TheArchiveOfAPrinterListsItsDocumentsNewestFirst) {
    test::TempDir dir("tarnix-history");
    const fs::path root = dir / "archive";
    PrinterRig rig(VirtualPrinter::Options{.spool = dir / "spool", .archive = root / "ipp_print"});
    const Bytes jpeg = test::readBytes(fs::path(TARNIX_FIXTURES) / "photo" / "photo.jpg");
    ASSERT_FALSE(jpeg.empty());
    rig.send(printJob("alice", "Holiday"), jpeg);
    rig.clock.advance(1s);
    rig.send(printJob("bob", "Report"), testing_support::kPDF);
    rig.printer->waitForDeliveries();
    const auto firstDay = Retention::dayFolder(rig.clock.now());
    rig.clock.advance(24h);
    rig.send(printJob("anna", "Minutes"), testing_support::kPDF);
    rig.printer->waitForDeliveries();
    const auto secondDay = Retention::dayFolder(rig.clock.now());
    ASSERT_NE(firstDay, secondDay);

    const std::map<std::string, std::string> printers{{"ipp_print", "ipp/print"}};
    std::vector<std::optional<std::string>> asked;
    const auto items = JobHistory::items(root, printers, std::nullopt, 10, [&](const std::optional<std::string>& p) {
        asked.push_back(p);
        return true;
    });
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"ipp/print"}));
    ASSERT_EQ(ids(items), (std::vector<std::string>{"ipp_print/" + secondDay + "/job-3-1.pdf",
                                                    "ipp_print/" + firstDay + "/job-2-1.pdf",
                                                    "ipp_print/" + firstDay + "/job-1-1.jpg"}));
    const HistoryItem& photo = items[2];
    EXPECT_EQ(photo.printer, "Tarnix Save to Folder");
    EXPECT_EQ(photo.printerPath, "ipp/print");
    EXPECT_EQ(photo.name, "Holiday");
    EXPECT_EQ(photo.user, "alice");
    EXPECT_EQ(photo.format, "image/jpeg");
    EXPECT_EQ(photo.bytes, static_cast<int64_t>(jpeg.size()));
    EXPECT_EQ(photo.device, "192.168.1.30");
    EXPECT_EQ(items[0].receivedAt - items[1].receivedAt, 24h);

    // The JSON form leaves an absent printerPath out and reads back what it wrote.
    HistoryItem unknown = photo;
    unknown.printerPath.reset();
    const json::Value value = unknown.toJSON();
    EXPECT_FALSE(value.contains("printerPath"));
    EXPECT_EQ(value.at("receivedAt"), timefmt::iso8601(photo.receivedAt));
    EXPECT_EQ(HistoryItem::fromJSON(json::Reader(value)), unknown);
    EXPECT_FALSE(value.contains("failed"));
    EXPECT_FALSE(photo.failed);
    // A document kept because its delivery failed says so, in the record and in the JSON form.
    const fs::path minutes = root / "ipp_print" / secondDay / "job-3-1.pdf";
    auto record = SpoolRecord::readBeside(minutes);
    ASSERT_TRUE(record);
    record->deliveryFailed = true;
    record->writeBeside(minutes);
    const HistoryItem failed = JobHistory::items(root, printers, std::nullopt, 1, everyone).at(0);
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.toJSON().at("failed"), true);
    EXPECT_EQ(HistoryItem::fromJSON(json::Reader(failed.toJSON())), failed);
    EXPECT_EQ(JobHistory::items(root, {}, std::nullopt, 10, everyone).at(0).printerPath, std::nullopt);

    const std::vector<std::pair<std::string, std::vector<std::string>>> searches{
        {"JPEG Alice", {"job-1-1.jpg"}},
        {"photo", {"job-1-1.jpg"}},
        {"pdf", {"job-3-1.pdf", "job-2-1.pdf"}},
        {"  ", {"job-3-1.pdf", "job-2-1.pdf", "job-1-1.jpg"}},
        {"report BOB 192.168", {"job-2-1.pdf"}},
        {"tarnix minutes", {"job-3-1.pdf"}},
        {"alice pdf", {}},
        // Words typed with the white space of other scripts split as blanks do, and a search of only such
        // space finds everything.
        {"report\xE3\x80\x80" "BOB\xE1\x9A\x80" "192.168", {"job-2-1.pdf"}},
        {"tarnix\xE2\x81\x9Fminutes", {"job-3-1.pdf"}},
        {"\xE3\x80\x80\xE1\x9A\x80", {"job-3-1.pdf", "job-2-1.pdf", "job-1-1.jpg"}},
    };
    for (const auto& [search, expected] : searches) {
        std::vector<std::string> found;
        for (const auto& item : JobHistory::items(root, printers, search, 10, everyone)) {
            found.push_back(fs::path(item.id).filename().string());
        }
        EXPECT_EQ(found, expected) << search;
    }
    EXPECT_TRUE(JobHistory::items(root, printers, std::nullopt, 10, [](const auto&) { return false; }).empty());
    EXPECT_TRUE(JobHistory::items(root, printers, std::nullopt, 0, everyone).empty());
}

// Kept documents written as the spool writes them, at chosen times.
struct Archive {
    test::TempDir dir{"tarnix-history"};
    Clock::time_point base = Clock::time_point(std::chrono::seconds(1'772'357'400));

    void keep(const std::string& printer, const std::string& day, const std::string& name, int seconds,
              std::optional<int> modifiedSeconds = std::nullopt) {
        const fs::path document = dir / printer / day / name;
        fs::create_directories(document.parent_path());
        std::ofstream(document) << "%PDF-1.4";
        SpoolRecord record;
        record.printer = printer;
        record.jobName = name;
        record.userName = "anna";
        record.format = "application/pdf";
        record.receivedAt = base + std::chrono::seconds(seconds);
        record.writeBeside(document);
        fs::last_write_time(document, fs::file_time_type::clock::now() -
                                          std::chrono::seconds(1000 - modifiedSeconds.value_or(0)));
    }
};

TEST(JobHistoryTest, WholeDaysAreReadNewestFirstUntilTheLimitIsReached) {
    Archive archive;
    // Today three, yesterday five; one of yesterday's claims a later arrival than all of today's, which shows
    // that yesterday is never read once today has reached the limit.
    for (int i = 0; i < 3; ++i) archive.keep("office", "2026-03-02", "today-" + std::to_string(i) + ".pdf", 100 + i);
    for (int i = 0; i < 5; ++i) archive.keep("office", "2026-03-01", "old-" + std::to_string(i) + ".pdf", i);
    archive.keep("office", "2026-03-01", "late.pdf", 500);
    // Another printer's day between them is read before the older day; documents without a usable sidecar,
    // sidecars and hidden names are never listed.
    archive.keep("home", "2026-03-02", "home.pdf", 50);
    std::ofstream(archive.dir / "home" / "2026-03-02" / "orphan.pdf") << "%PDF";
    std::ofstream(archive.dir / "home" / "2026-03-02" / "damaged.pdf") << "%PDF";
    std::ofstream(archive.dir / "home" / "2026-03-02" / "damaged.pdf.json") << "{not json";
    archive.keep("home", "2026-03-02", ".hidden.pdf", 900);
    archive.keep(".trash", "2026-03-02", "gone.pdf", 900);
    // Two documents received at the same moment: the later modified first, then the greater id.
    archive.keep("home", "2026-02-27", "same-a.pdf", -10, 5);
    archive.keep("home", "2026-02-27", "same-b.pdf", -10, 1);
    archive.keep("home", "2026-02-27", "same-c.pdf", -10, 5);

    const fs::path& root = archive.dir.path();
    struct Case {
        int64_t limit;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {1, {"office/2026-03-02/today-2.pdf"}},
        {2, {"office/2026-03-02/today-2.pdf", "office/2026-03-02/today-1.pdf"}},
        {4, {"office/2026-03-02/today-2.pdf", "office/2026-03-02/today-1.pdf", "office/2026-03-02/today-0.pdf",
             "home/2026-03-02/home.pdf"}},
        {5, {"office/2026-03-01/late.pdf", "office/2026-03-02/today-2.pdf", "office/2026-03-02/today-1.pdf",
             "office/2026-03-02/today-0.pdf", "home/2026-03-02/home.pdf"}},
        {11, {"office/2026-03-01/late.pdf", "office/2026-03-02/today-2.pdf", "office/2026-03-02/today-1.pdf",
              "office/2026-03-02/today-0.pdf", "home/2026-03-02/home.pdf", "office/2026-03-01/old-4.pdf",
              "office/2026-03-01/old-3.pdf", "office/2026-03-01/old-2.pdf", "office/2026-03-01/old-1.pdf",
              "office/2026-03-01/old-0.pdf", "home/2026-02-27/same-c.pdf"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(JobHistory::items(root, {}, std::nullopt, c.limit, everyone)), c.expected) << c.limit;
    }
    const auto all = ids(JobHistory::items(root, {}, std::nullopt, 100, everyone));
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"home/2026-02-27/same-c.pdf", "home/2026-02-27/same-a.pdf",
                                        "home/2026-02-27/same-b.pdf"}));
    // Only the visible printer's folders are read.
    const auto homeOnly = JobHistory::items(root, {{"home", "ipp/home"}}, std::nullopt, 100,
                                            [](const std::optional<std::string>& path) { return path == "ipp/home"; });
    EXPECT_EQ(homeOnly.size(), 4u);
}

TEST(JobHistoryTest, FilesAreFoundOnlyInsideTheArchive) {
    test::TempDir dir("tarnix-history");
    const fs::path root = dir / "archive";
    fs::create_directories(root / "a" / "b");
    std::ofstream(root / "a" / "b" / "c") << "kept";
    std::ofstream(root / "a" / "b" / "c.json") << "{}";
    std::ofstream(dir / "secret") << "not kept";
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "file") << "not kept";
    fs::create_symlink(dir / "secret", root / "a" / "b" / "link-out");
    fs::create_symlink(root / "a" / "b" / "c", root / "a" / "b" / "link-in");
    fs::create_symlink(dir / "elsewhere", root / "a" / "day-out");

    EXPECT_EQ(JobHistory::file("a/b/c", root), root / "a" / "b" / "c");
    EXPECT_EQ(JobHistory::file("a/b/link-in", root), root / "a" / "b" / "link-in");
    for (const char* id : {"a/b", "a/b/c/d", "a//c", ".a/b/c", "a/b/.c", "a/b/c.json", "a/b/..", "a/b\\c/c",
                           "a/b/missing", "", "/a/b", "a/b/link-out", "a/day-out/file", "../archive/a/b"}) {
        EXPECT_EQ(JobHistory::file(id, root), std::nullopt) << id;
    }
    // Control characters anywhere, the NUL that would cut ".json" off the path first among them.
    using namespace std::string_literals;
    for (const std::string& id : {"a/b/c.json\0"s, "a/b/c\0.json"s, "a/b/c\0"s, "a/b\0/c"s, "\0a/b/c"s, "a/b/c\n"s,
                                  "a/b/c\t"s, "a/b/c\x1b"s, "a/b/c\x7f"s, "a/b/c\xc2\x85"s, "a/b/c\xc2\x9f"s}) {
        EXPECT_EQ(JobHistory::file(id, root), std::nullopt) << testing::PrintToString(id);
    }
    // A name of letters beyond ASCII is no control character.
    std::ofstream(root / "a" / "b" / "caf\xc3\xa9") << "kept";
    EXPECT_EQ(JobHistory::file("a/b/caf\xc3\xa9", root), root / "a" / "b" / "caf\xc3\xa9");
    const std::vector<std::pair<std::string, std::string>> folders{
        {"/office/2025-01-02/x.pdf", "office"}, {"", ""}, {"//", ""}, {"home/x", "home"}};
    for (const auto& [id, folder] : folders) EXPECT_EQ(JobHistory::folder(id), folder) << id;
}

// The colour of one pixel of a PNG as ImageMagick reads it, red, green and blue from 0 to 255.
std::vector<int> pixel(const fs::path& png, int x, int y) {
    const std::string text = output("convert " + arg(png) + " -format '%[fx:int(255*p{" + std::to_string(x) + "," +
                                    std::to_string(y) + "}.r)] %[fx:int(255*p{" + std::to_string(x) + "," +
                                    std::to_string(y) + "}.g)] %[fx:int(255*p{" + std::to_string(x) + "," +
                                    std::to_string(y) + "}.b)]' info:");
    std::istringstream in(text);
    std::vector<int> rgb(3, -1);
    in >> rgb[0] >> rgb[1] >> rgb[2];
    return rgb;
}

std::string sizeOf(const fs::path& png) { return output("identify -format '%w %h' " + arg(png)); }

bool isRed(const std::vector<int>& rgb) { return rgb[0] > 180 && rgb[1] < 80 && rgb[2] < 80; }

// Each EXIF orientation turns the picture upright: the red corner stored at the top left shows where the
// orientation puts it, and the sides are exchanged for orientations 5 to 8.
TEST(JobHistoryTest, JPEGThumbnailsAreScaledAndTurnedUpright) {
    test::TempDir dir("tarnix-history");
    run("convert -size 800x400 xc:white -fill red -draw 'rectangle 0,0 199,99' -quality 90 " + arg(dir / "stored.jpg"));
    const Bytes stored = test::readBytes(dir / "stored.jpg");
    struct Case {
        int orientation;
        const char* size;
        int cornerX, cornerY;  // where the red corner shows in the 256-pixel thumbnail
    };
    const std::vector<Case> cases{
        {1, "256 128", 5, 5},   {2, "256 128", 250, 5},  {3, "256 128", 250, 122}, {4, "256 128", 5, 122},
        {5, "128 256", 5, 5},   {6, "128 256", 122, 5},  {7, "128 256", 122, 250}, {8, "128 256", 5, 250},
    };
    for (const Case& c : cases) {
        const fs::path jpeg = dir.write("o" + std::to_string(c.orientation) + ".jpg",
                                        JPEGInfo::settingOrientation(c.orientation, stored));
        const fs::path png = dir.write("o" + std::to_string(c.orientation) + ".png", JobHistory::thumbnail(jpeg, 256));
        EXPECT_EQ(sizeOf(png), c.size) << c.orientation;
        EXPECT_TRUE(isRed(pixel(png, c.cornerX, c.cornerY))) << c.orientation;
        EXPECT_FALSE(isRed(pixel(png, c.size[0] == '2' ? 128 : 64, c.size[0] == '2' ? 64 : 128))) << c.orientation;
    }
    // A picture smaller than asked for keeps its size; a large one is decoded scaled and comes out at size.
    run("convert -size 120x90 xc:blue " + arg(dir / "small.jpg"));
    EXPECT_EQ(sizeOf(dir.write("small.png", JobHistory::thumbnail(dir / "small.jpg", 256))), "120 90");
    run("convert -size 6000x4000 xc:gray " + arg(dir / "large.jpg"));
    EXPECT_EQ(sizeOf(dir.write("large.png", JobHistory::thumbnail(dir / "large.jpg", 256))), "256 171");
    // A JPEG that cannot be decoded, or would cost too much to, says why.
    const fs::path cut = dir.write("cut.jpg", Bytes(stored.begin(), stored.begin() + 200));
    auto error = test::thrownError<RenderError>([&] { JobHistory::thumbnail(cut, 256); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RenderError::Kind::failed);
    EXPECT_TRUE(std::string(error->what()).starts_with("rendering failed: the JPEG cannot be decoded: ")) << error->what();
    Bytes huge = stored;
    for (size_t i = 0; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
            huge[i + 5] = huge[i + 7] = 0xFF;
            huge[i + 6] = huge[i + 8] = 0xDC;
            break;
        }
    }
    error = test::thrownError<RenderError>([&] { JobHistory::thumbnail(dir.write("huge.jpg", huge), 256); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "rendering failed: the JPEG needs more than 250 megapixels");
}

TEST(JobHistoryTest, PDFAndRasterThumbnailsShowTheFirstPageUpright) {
    test::TempDir dir("tarnix-history");
    using test::SamplePage;
    // The sample pages carry a black square at the top-left corner of their crop box.
    const fs::path landscape = dir.write("landscape.pdf", test::samplePDF({SamplePage{792, 612, std::nullopt, 0}, SamplePage{612, 792, std::nullopt, 0}}));
    const fs::path turned = dir.write("turned.pdf", test::samplePDF({SamplePage{612, 792, std::nullopt, 90}}));
    const fs::path landscapePNG = dir.write("landscape.png", JobHistory::thumbnail(landscape, 256));
    EXPECT_EQ(sizeOf(landscapePNG), "256 198");
    EXPECT_EQ(pixel(landscapePNG, 3, 3), (std::vector<int>{0, 0, 0}));
    const fs::path turnedPNG = dir.write("turned.png", JobHistory::thumbnail(turned, 256));
    EXPECT_EQ(sizeOf(turnedPNG), "256 198");
    // A quarter turn clockwise brings the top-left corner to the top right.
    EXPECT_EQ(pixel(turnedPNG, 252, 3), (std::vector<int>{0, 0, 0}));
    EXPECT_NE(pixel(turnedPNG, 3, 3), (std::vector<int>{0, 0, 0}));

    // A kept PWG raster job; the first page of two.
    run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pwgraster -r72 -g144x216 -sOutputFile=" + arg(dir / "job.pwg") + " " +
        arg(fs::path(TARNIX_FIXTURES) / "raster" / "document.ps"));
    EXPECT_EQ(sizeOf(dir.write("raster.png", JobHistory::thumbnail(dir / "job.pwg", 256))), "171 256");
    // Only the first page is read: a job whose next page no decoder takes (3 bits a colour) still has its picture.
    Bytes badNext = test::readBytes(dir / "job.pwg");
    constexpr size_t kHeader = 1796, kBitsPerColor = 384;
    ASSERT_GT(badNext.size(), 4 + kHeader);
    Bytes header(badNext.begin() + 4, badNext.begin() + 4 + kHeader);
    header[kBitsPerColor] = header[kBitsPerColor + 1] = header[kBitsPerColor + 2] = 0;
    header[kBitsPerColor + 3] = 3;
    badNext.insert(badNext.end(), header.begin(), header.end());
    EXPECT_THROW(Conversion::rasterToPDF(badNext), RasterError);
    EXPECT_EQ(sizeOf(dir.write("next.png", JobHistory::thumbnail(dir.write("next.pwg", badNext), 256))), "171 256");

    // A kept file whose bytes give no format is taken as its sidecar says; a format without a picture fails.
    const fs::path unknown = dir.write("job-9-1.bin", Bytes{'x', 'y', 'z'});
    SpoolRecord record;
    record.format = "application/octet-stream";
    record.writeBeside(unknown);
    auto failed = test::thrownError<RenderError>([&] { JobHistory::thumbnail(unknown, 256); });
    ASSERT_TRUE(failed);
    EXPECT_STREQ(failed->what(), "rendering failed: no picture for application/octet-stream");
    const fs::path bare = dir.write("bare.bin", Bytes{'x'});
    failed = test::thrownError<RenderError>([&] { JobHistory::thumbnail(bare, 256); });
    ASSERT_TRUE(failed);
    EXPECT_STREQ(failed->what(), "rendering failed: no picture for ");

    // An encrypted PDF is refused even when the empty password opens it.
    run("qpdf --encrypt '' '' 256 -- " + arg(landscape) + " " + arg(dir / "locked.pdf"));
    auto locked = test::thrownError<RenderError>([&] { JobHistory::thumbnail(dir / "locked.pdf", 256); });
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->kind(), RenderError::Kind::unreadable);
    // One that needs a password says so.
    run("qpdf --encrypt secret owner 256 -- " + arg(landscape) + " " + arg(dir / "user.pdf"));
    locked = test::thrownError<RenderError>([&] { JobHistory::thumbnail(dir / "user.pdf", 256); });
    ASSERT_TRUE(locked);
    EXPECT_STREQ(locked->what(), "the PDF needs a password to be opened");
    EXPECT_THROW(JobHistory::thumbnail(dir / "missing.pdf", 256), fs::filesystem_error);

    // The picture of a page beyond the drawing limits costs its worker: a 1.4 KB PDF whose progressive JPEG
    // declares 65500 x 65500, and a page of a million nested saves.
    const fs::path fixtures = fs::path(TARNIX_FIXTURES) / "rendering";
    auto refused = test::thrownError<RenderError>(
        [&] { JobHistory::thumbnail(fixtures / "huge-progressive-jpeg.pdf", 256); });
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(), "rendering failed: the preview needs more than 1 GiB of memory");
    // Limits made small so that the saves run into them in seconds.
    PageWorker::setLimits({256ull * 1024 * 1024, 3});
    refused = test::thrownError<RenderError>([&] { JobHistory::thumbnail(fixtures / "million-nested-saves.pdf", 256); });
    PageWorker::setLimits(WorkerProcess::kPageLimits);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(std::regex_search(refused->what(),
                                  std::regex("^rendering failed: the preview (needs more than (256 MiB of memory|3 s of "
                                             "processor time)|could not be drawn within 256 MiB of memory)")))
        << refused->what();
}

}  // namespace
}  // namespace tarnix
