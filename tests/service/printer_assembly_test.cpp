// Virtual printers made from printer entries (UUIDs, paths, folders, description) and the leftover-folder check
// that must never take documents, or anything it could not look at, with it.
#include "service/printer_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/combining_destination.h"
#include "service/printer_uuid_files.h"
#include "printer/spool_record.h"
#include "service/printer_summary.h"
#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void touch(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

VirtualPrinterSpec entry(std::string name) {
    VirtualPrinterSpec made;
    made.name = std::move(name);
    return made;
}

// The context and places of a per-user service whose state folder is dir/state.
struct Assembly {
    ServiceContext context;
    PrinterAssemblyPlaces places;
};

Assembly factsIn(const TempDir& dir) {
    Assembly facts;
    facts.context.stateDir = dir / "state";
    facts.context.defaultFolder = dir / "saved";
    facts.context.location = "Hall";
    facts.context.media = "iso_a4_210x297mm";
    facts.context.port = 8631;
    facts.context.formats = {"application/pdf", "image/jpeg"};
    facts.context.requiresPassword = true;
    facts.context.keepDays = 30;
    facts.places = {.fallbackHostAndPort = "host.example:8631",
                    .log = std::make_shared<JobLog>(std::nullopt),
                    .router = std::make_shared<PrinterRouter>(),
                    .outboxDestination = nullptr,
                    .textRecognizer = nullptr};
    return facts;
}

TEST(PrinterAssembly, MakesEachEntryIntoARegisteredPrinterWithItsUUIDPathAndFolders) {
    TempDir dir("tarnix-assembly");
    Assembly facts = factsIn(dir);
    facts.context.uuidOption = "0b0e7f2c-3c1a-4d59-9a44-5c1f2f0d9e11";
    VirtualPrinterSpec front = entry("Front Desk");
    front.location = "Lobby";
    front.media = "na_letter_8.5x11in";
    front.hold = true;
    const std::vector<VirtualPrinterSpec> entries{entry("Office"), front};
    const auto paths = VirtualPrinterSpec::resourcePaths(entries);
    ASSERT_EQ(paths, (std::vector<std::string>{"ipp/print", "ipp/front-desk"}));

    PrinterUUIDFiles uuids(facts.context.stateDir);
    std::vector<std::string> own;
    const auto printers = assembleVirtualPrinters(entries, paths, facts.context, facts.places, uuids, own);
    ASSERT_EQ(printers.size(), 2u);
    const PrinterConfiguration& first = printers[0].printer->config();
    const PrinterConfiguration& second = printers[1].printer->config();

    // --uuid names the first printer only and is kept in no file; the second keeps its UUID in its own file.
    EXPECT_EQ(first.uuid.lowercaseString(), "0b0e7f2c-3c1a-4d59-9a44-5c1f2f0d9e11");
    EXPECT_FALSE(fs::exists(facts.context.stateDir / "printer-uuid-Office.txt"));
    EXPECT_EQ(test::readText(facts.context.stateDir / "printer-uuid-Front Desk.txt"), second.uuid.uuidString() + "\n");
    EXPECT_EQ(own, (std::vector<std::string>{first.uuid.lowercaseString(), second.uuid.lowercaseString()}));

    // The entry's location and media win over the options'; the rest is the same for every printer.
    EXPECT_EQ(first.location, "Hall");
    EXPECT_EQ(first.defaultMediaName, "iso_a4_210x297mm");
    EXPECT_EQ(second.location, "Lobby");
    EXPECT_EQ(second.defaultMediaName, "na_letter_8.5x11in");
    for (const auto* config : {&first, &second}) {
        EXPECT_EQ(config->documentFormats, facts.context.formats);
        EXPECT_EQ(config->media, MediaSize::standard);
        EXPECT_EQ(config->marginsSupported, (std::vector<int32_t>{0, 635}));
        EXPECT_EQ(config->defaultMargin, 635);
        EXPECT_TRUE(config->color);
        EXPECT_EQ(config->resolutionDPI, 300);
        EXPECT_TRUE(config->requiresPassword);
        EXPECT_EQ(config->port, 8631);
        EXPECT_EQ(config->makeAndModel, "Tarnix Save to Folder");
    }

    EXPECT_EQ(printers[1].printer->spool(), facts.context.spoolRoot() / "ipp_front-desk");
    EXPECT_EQ(printers[1].printer->archive(), facts.context.archiveRoot() / "ipp_front-desk");
    EXPECT_FALSE(printers[0].printer->holdJobs());
    EXPECT_TRUE(printers[1].printer->holdJobs());
    EXPECT_EQ(printers[1].printer->fallbackHostAndPort(), "host.example:8631");
    EXPECT_EQ(facts.places.router->printers(), (std::vector{printers[0].printer, printers[1].printer}));

    // A second start gives the second printer the same UUID again.
    PrinterUUIDFiles again(facts.context.stateDir);
    std::vector<std::string> ownAgain;
    facts.places.router = std::make_shared<PrinterRouter>();
    const auto restarted = assembleVirtualPrinters(entries, paths, facts.context, facts.places, again, ownAgain);
    EXPECT_EQ(restarted[1].printer->config().uuid, second.uuid);
}

TEST(PrinterAssembly, NothingIsKeptWithoutKeepDaysAndAnOutboxDestinationIsUsedWhenGiven) {
    TempDir dir("tarnix-assembly");
    Assembly facts = factsIn(dir);
    facts.context.keepDays = 0;
    auto outbox = entry("Office").destination(dir / "elsewhere", nullptr, nullptr);
    facts.places.outboxDestination = [&](const VirtualPrinterSpec&) { return outbox; };
    PrinterUUIDFiles uuids(facts.context.stateDir);
    std::vector<std::string> own;
    const auto printers = assembleVirtualPrinters({entry("Office")}, {"ipp/print"}, facts.context, facts.places, uuids, own);
    ASSERT_EQ(printers.size(), 1u);
    EXPECT_FALSE(printers[0].printer->archive());
    EXPECT_EQ(printers[0].printer->destination(), outbox);
}

TEST(PrinterAssembly, FolderForExpandsTheHomeFolderAndFallsBackToTheDefault) {
    const fs::path fallback = "/srv/saved";
    VirtualPrinterSpec own = entry("A");
    own.folder = "~/Scans";
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(folderFor(own, fallback, false), fs::path(home) / "Scans");
    EXPECT_EQ(folderFor(entry("B"), fallback, false), fallback);
}

// One leftover folder per row: what it holds, and whether it is kept with a note, removed, or left alone.
TEST(LeftoverFolders, DocumentsAreKeptWithANoteAndOnlyFoldersOfRecordsAreRemovedFileByFile) {
    TempDir dir("tarnix-leftovers");
    const fs::path spool = dir / "spool";
    const fs::path combine = dir / "combine";
    const fs::path outside = dir / "outside";
    Assembly facts = factsIn(dir);
    // The spool and combine roots of a state folder at dir.
    facts.context.stateDir = dir.path();
    PrinterUUIDFiles uuids(dir / "state");
    std::vector<std::string> own;
    const auto running = assembleVirtualPrinters({entry("Office")}, {"ipp/print"}, facts.context, facts.places, uuids, own);

    // The running printer's own folder, a shared printer's folder and hidden folders are never looked at.
    touch(spool / "ipp_print/job-1.pdf");
    touch(spool / "printers_Laser/job-2.pdf.json");
    touch(spool / ".hidden/job-3.json");
    // A printer whose path changed left two documents with their records.
    touch(spool / "ipp_old/job-4.pdf");
    touch(spool / "ipp_old/job-4.pdf.json");
    touch(spool / "ipp_old/job-5.jpg");
    touch(spool / "ipp_old/job-5.jpg.json");
    // The marker of a delivery that had begun stands beside its document and is not one more.
    touch(spool / "ipp_old/job-4.pdf.delivering", "");
    // Only records and hidden files: emptied and removed.
    touch(spool / "ipp_gone/job-6.pdf.json");
    touch(spool / "ipp_gone/.tarnix-x.pdf.partial");
    touch(spool / "ipp_gone/job-8.pdf.delivering", "");
    // A folder among the records is not the spool's: nothing is removed, not even the records.
    touch(spool / "ipp_odd/job-7.json");
    touch(spool / "ipp_odd/.cache/keep.txt");
    // A link to a folder elsewhere is not followed: the records it points at stay.
    touch(outside / "mine.json");
    fs::create_directory_symlink(outside, spool / "ipp_link");
    // A plain file in the root is nobody's spool folder.
    touch(spool / "stray.pdf");
    // The combine root has its own label.
    touch(combine / "ipp_combined/part-1.pdf");
    touch(combine / "ipp_combined/part-1.json");
    touch(combine / "ipp_empty/.DS_Store");

    const auto notes = removeLeftoverFolders(running, spool, combine);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Note: 2 document(s) waiting to be delivered by a printer that was removed are kept in " +
                             (spool / "ipp_old").string(),
                         "Note: 1 document(s) collected to combine by a printer that was removed are kept in " +
                             (combine / "ipp_combined").string()}));

    const struct {
        fs::path path;
        bool exists;
    } expected[] = {
        {spool / "ipp_print/job-1.pdf", true},
        {spool / "printers_Laser/job-2.pdf.json", true},
        {spool / ".hidden/job-3.json", true},
        {spool / "ipp_old/job-4.pdf.json", true},
        {spool / "ipp_old/job-5.jpg", true},
        {spool / "ipp_gone", false},
        {spool / "ipp_odd/job-7.json", true},
        {spool / "ipp_odd/.cache/keep.txt", true},
        {outside / "mine.json", true},
        {spool / "ipp_link", true},
        {spool / "stray.pdf", true},
        {combine / "ipp_combined/part-1.json", true},
        {combine / "ipp_empty", false},
    };
    for (const auto& row : expected) {
        std::error_code ignored;
        EXPECT_EQ(fs::exists(fs::symlink_status(row.path, ignored)), row.exists) << row.path;
    }
}

// The banner's spool line counts the documents an earlier run left that are being delivered now: not the
// sidecars or delivery markers beside them, and not the documents held again until someone releases them.
TEST(SpoolRecovery, CountsTheDocumentsOnTheirWayNotMarkersOrHeldOnes) {
    TempDir dir("tarnix-recovery");
    Assembly facts = factsIn(dir);
    PrinterUUIDFiles uuids(dir / "state");
    std::vector<std::string> own;
    const auto printers = assembleVirtualPrinters({entry("Office")}, {"ipp/print"}, facts.context, facts.places, uuids, own);
    VirtualPrinter& printer = *printers.at(0).printer;
    const fs::path spool = facts.context.spoolRoot() / "ipp_print";
    const std::string pdf = "%PDF-1.4\n%%EOF\n";
    auto record = [](int32_t job, bool held) {
        ReceivedDocument document;
        document.jobID = job;
        document.jobName = "Job " + std::to_string(job);
        document.userName = "ann";
        document.format = "application/pdf";
        document.documentNumber = 1;
        SpoolRecord made("Office", document, {}, RequestContext{});
        if (held) made.held = true;
        return made;
    };
    // Delivered again: one with its record, one whose delivery had begun, one without a record.
    touch(spool / "job-1-1.pdf", pdf);
    record(1, false).writeBeside(spool / "job-1-1.pdf");
    touch(spool / "job-2-1.pdf", pdf);
    record(2, false).writeBeside(spool / "job-2-1.pdf");
    touch(spool / "job-2-1.pdf.delivering", "");
    touch(spool / "job-3-1.pdf", pdf);
    // Held again: two documents whose records say they were held.
    for (const int32_t job : {4, 5}) {
        const fs::path file = spool / ("job-" + std::to_string(job) + "-1.pdf");
        touch(file, pdf);
        record(job, true).writeBeside(file);
    }

    EXPECT_EQ(recoverForDelivery(printer), 3);
    EXPECT_EQ(printer.heldJobCount(), 2);
    printer.waitForDeliveries();
    // A second start finds only the held ones, and delivers none of them.
    EXPECT_EQ(recoverForDelivery(printer), 0);
}

TEST(LeftoverFolders, MissingRootsAreNoError) {
    TempDir dir("tarnix-leftovers");
    EXPECT_TRUE(removeLeftoverFolders({}, dir / "none", dir / "neither").empty());
}

TEST(PrinterSummary, NamesWhatThePrinterDoesAndWhere) {
    ServiceContext user;
    user.folderAsTyped = "~/Downloads/Tarnix";
    user.defaultFolder = "/home/ann/Downloads/Tarnix";
    ServiceContext system = user;
    system.system = true;
    system.settings.owner = "ann";

    VirtualPrinterSpec combining = entry("C");
    combining.combineMinutes = 10;
    combining.openWith = "default";
    combining.hold = true;
    VirtualPrinterSpec images = entry("I");
    images.save = SaveFormat::images;
    images.folder = "/srv/pictures";
    images.owner = "bob";

    const struct {
        VirtualPrinterSpec entry;
        const ServiceContext* facts;
        std::string summary;
    } cases[] = {
        {entry("P"), &user, "saves to /home/ann/Downloads/Tarnix"},
        {combining, &user,
         "combines jobs into one PDF (released by tarnixd control release, or after 10 min), then holds jobs until "
         "released, then saves to /home/ann/Downloads/Tarnix, then open in the default app"},
        {images, &user, "saves images to /srv/pictures"},
        {entry("P"), &system, "saves to ann's ~/Downloads/Tarnix"},
        {images, &system, "saves images to bob's /srv/pictures"},
    };
    for (const auto& c : cases) EXPECT_EQ(printerSummary(c.entry, *c.facts), c.summary);
    ServiceContext nobody = system;
    nobody.settings.owner.reset();
    EXPECT_EQ(printerSummary(entry("P"), nobody), "saves to ?'s ~/Downloads/Tarnix");
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// A printer that combines gets a combining destination over its own; one that no longer combines saves what an
// earlier run collected to combine, through its own destination, and its combine folder goes.
TEST(PrinterAssembly, CombiningPrintersHoldAndLeftoversOfCombiningAreSaved) {
    TempDir dir("tarnix-assembly-combine");
    Assembly facts = factsIn(dir);
    facts.context.keepDays = 0;
    VirtualPrinterSpec combining = entry("Combiner");
    combining.combineMinutes = 5;
    VirtualPrinterSpec plain = entry("Plain");
    plain.folder = (dir / "plain-saved").string();
    const std::vector<VirtualPrinterSpec> entries{combining, plain};
    const auto paths = VirtualPrinterSpec::resourcePaths(entries);
    // What "Plain" collected while it combined, left from an earlier run: one PDF and its sidecar.
    const fs::path leftover = facts.context.combineRoot() / printerFolderName(paths[1]);
    touch(leftover / "001740823200123-7-1-ABCDEF.pdf",
          "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> "
          "endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\ntrailer << /Root 1 0 R >>\n"
          "%%EOF\n");
    touch(leftover / "001740823200123-7-1-ABCDEF.json",
          R"({"jobID":7,"jobName":"Minutes","userName":"ann","receivedAt":"2025-03-01T10:00:00Z"})");

    PrinterUUIDFiles uuids(facts.context.stateDir);
    std::vector<std::string> own;
    const auto printers = assembleVirtualPrinters(entries, paths, facts.context, facts.places, uuids, own);
    ASSERT_EQ(printers.size(), 2u);
    const auto* holding = dynamic_cast<CombiningDestination*>(printers[0].printer->destination().get());
    ASSERT_NE(holding, nullptr);
    EXPECT_EQ(holding->window(), 300);
    EXPECT_EQ(holding->folder(), facts.context.combineRoot() / printerFolderName(paths[0]));
    EXPECT_EQ(dynamic_cast<CombiningDestination*>(printers[1].printer->destination().get()), nullptr);

    for (int i = 0; i < 300 && fs::exists(leftover); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(leftover)) << "saved, then the folder goes";
    ASSERT_TRUE(fs::is_directory(dir / "plain-saved"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "plain-saved"), fs::directory_iterator()), 1);
}

// Stands in for the text layer: hands back a PDF of its own and counts its calls.
class CountingRecognizer final : public TextRecognizer {
public:
    std::optional<TextLayerResult> addTextLayer(std::span<const uint8_t>) override {
        ++calls;
        return TextLayerResult{Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '7'}, 2};
    }
    int calls = 0;
};

// The recognizer start-up made reaches the folder destination of an entry that asks for searchable PDFs;
// without one, such an entry saves each PDF as it arrived with a note that says why.
TEST(PrinterAssembly, SearchableEntriesGetTheTextRecognizer) {
    TempDir dir("tarnix-assembly");
    Assembly facts = factsIn(dir);
    VirtualPrinterSpec searchable = entry("Scans");
    searchable.searchable = true;
    searchable.folder = (dir / "scans").string();
    fs::create_directories(dir / "scans");
    const std::vector<VirtualPrinterSpec> entries{searchable};
    const auto paths = VirtualPrinterSpec::resourcePaths(entries);
    ReceivedDocument document;
    document.jobID = 7;
    document.jobName = "scan";
    document.format = "application/pdf";
    document.data = SharedBytes(Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'});

    auto recognizer = std::make_shared<CountingRecognizer>();
    facts.places.textRecognizer = recognizer;
    PrinterUUIDFiles uuids(facts.context.stateDir);
    std::vector<std::string> own;
    auto printers = assembleVirtualPrinters(entries, paths, facts.context, facts.places, uuids, own);
    const Delivery delivered = printers.at(0).printer->destination()->deliver(document);
    EXPECT_EQ(recognizer->calls, 1);
    EXPECT_EQ(delivered.notes, (std::vector<std::string>{"Added searchable text to 2 pages."}));

    facts.places.textRecognizer = nullptr;
    printers = assembleVirtualPrinters(entries, paths, facts.context, facts.places, uuids, own);
    const Delivery plain = printers.at(0).printer->destination()->deliver(document);
    EXPECT_EQ(plain.notes, (std::vector<std::string>{
                               "Searchable text is not available on this computer; saved the PDF as it arrived."}));
}

}  // namespace
}  // namespace tarnix
